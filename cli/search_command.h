#pragma once
// korvalo-cli search: the program's peer search without its windows.

#include "cli/options.h"

namespace cli {

// Searches for options.aArguments[0] for the given time and prints one line per distinct
// file as results arrive ("name<TAB>size<TAB>N source(s)<TAB>urn:sha1:..."), again when
// more sources of it come. Returns the exit status.
int RunSearch(const CCliOptions& options);

}  // namespace cli
