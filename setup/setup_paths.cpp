#include "setup/setup_paths.h"

#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/registry.h"
#include "platform/system.h"

namespace setup {

std::string StagingFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = tmp && *tmp ? tmp : "/tmp";
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder + "/KVFiles_Setup_Temp/";
}

std::string StagedFile(const std::string& csStagingFolder, int n)
{
    return csStagingFolder + "KVFiles" + std::to_string(n) + ".tmp";
}

std::string DefaultInstallFolder(const platform::Registry& registry)
{
    if (auto exePath = registry.GetString(kProgramKey, "ExePath")) {
        std::size_t slash = exePath->rfind('/');
        if (slash != std::string::npos && slash > 0)
            return exePath->substr(0, slash);
    }
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/opt/Korvalo";
}

std::string UserProgramsFolder()
{
    std::string data = platform::DataHome();
    return data.empty() ? std::string() : data + "/applications";
}

std::string CommonProgramsFolder()
{
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string first = dirs && *dirs ? std::string(dirs).substr(0, std::string(dirs).find(':')) : "/usr/local/share";
    while (first.size() > 1 && first.back() == '/')
        first.pop_back();
    if (first.empty() || first[0] != '/')
        return {};
    std::string folder = first + "/applications";
    return platform::IsWritableFolder(folder) ? folder : std::string();
}

std::vector<std::string> ProgramGroups(const std::string& csUserPrograms, const std::string& csCommonPrograms)
{
    std::set<std::string> names;
    for (const std::string& root : {csUserPrograms, csCommonPrograms}) {
        if (root.empty())
            continue;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(root, error))
            if (entry.is_directory(error))
                names.insert(entry.path().filename().string());
    }
    return {names.begin(), names.end()};
}

bool HoldsForeignFiles(const std::string& csFolder)
{
    std::error_code error;
    std::filesystem::directory_iterator it(csFolder, error);
    if (error || it == std::filesystem::directory_iterator())
        return false;
    return !std::filesystem::exists(csFolder + "/" + kProgramName, error);
}

bool IsBelow(const std::string& csPath, const std::string& csFolder)
{
    return !csFolder.empty() && csPath.size() > csFolder.size() + 1 && csPath.compare(0, csFolder.size(), csFolder) == 0 &&
           csPath[csFolder.size()] == '/';
}

bool IsCleanAbsolutePath(const std::string& csPath)
{
    if (csPath.size() < 2 || csPath[0] != '/' || csPath.find('\0') != std::string::npos)
        return false;
    std::size_t start = 1;
    while (start < csPath.size()) {
        std::size_t end = csPath.find('/', start);
        if (end == std::string::npos)
            end = csPath.size();
        std::string part = csPath.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace setup
