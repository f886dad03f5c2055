#pragma once
#include <string>

namespace setup {

class CSetupLog;

// Creates the folders of a file path from the top down and logs each one made, and the
// file's own folder whether it was made or existed already (a path ending with '/' names
// that folder itself). False when the file's folder does not exist afterwards.
bool MyCreateDirectory(const std::string& csPath, CSetupLog& log);

}  // namespace setup
