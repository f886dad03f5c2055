#pragma once
// Applies the registry section of a script to the registry store, or removes what a setup
// log's copy of it names.

#include <string>
#include <string_view>

#include "platform/registry.h"
#include "setup/registry_section.h"

namespace setup {

class CErrorReporter;

// The store's form of a converted value: strings without their terminating zero, the
// little-endian dword as a number, everything else as bytes.
platform::RegValue ToStoreValue(const StoredValue& stored);

// False when something was reported.
bool UpdateRegistry(std::string_view text, bool bRemoving, platform::Registry& registry,
                    const std::string& csInstallFolder, CErrorReporter& reporter);

}  // namespace setup
