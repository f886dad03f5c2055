/*
 * Chooses Setup's folders from the environment and the registry, and does the file work that must
 * not follow links or accept folders others control. The staging folder from StagingFolder is
 * checked by PrepareStagingFolder; OpenForWriting then makes each file Setup writes, and
 * CopyFileNoFollow builds on it. The other helpers answer path questions: menu folders, existing
 * groups, foreign target folders and path shape.
 */
#include "setup/setup_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

bool PrepareStagingFolder(const std::string& csFolder, bool bCreate, std::string& csWhy)
{
    std::string folder = csFolder;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    auto refuse = [&](const std::string& reason) {
        csWhy = "The staging folder " + folder + " is not used: " + reason;
        return false;
    };
    struct stat info {};
    // lstat rather than stat, so a symbolic link at the name is seen as a link and refused below
    // instead of being followed.
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT || !bCreate)
            return refuse(std::strerror(errno));
        // A folder made here is this user's alone; one that appeared meanwhile is checked below.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return refuse(std::string("it cannot be created: ") + std::strerror(errno));
        // After a create or an EEXIST race the folder is examined again, so every check below
        // applies to whatever now stands at the name.
        if (::lstat(folder.c_str(), &info) != 0)
            return refuse(std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode))
        return refuse("it is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return refuse("it is not a folder");
    // Ownership is compared with the effective user, and any group or other write bit refuses even
    // a folder that user owns.
    if (info.st_uid != ::geteuid())
        return refuse("it belongs to another user (uid " + std::to_string(info.st_uid) + ")");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refuse("others may write into it");
    return true;
}

int OpenForWriting(const std::string& csPath, bool bAppend, unsigned mode)
{
    if (bAppend)
        return ::open(csPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    // Removing first and then opening with O_EXCL means a file or link put at the name in between
    // makes open fail with EEXIST instead of being written through; the umask still narrows mode.
    if (::unlink(csPath.c_str()) != 0 && errno != ENOENT)
        return -1;
    return ::open(csPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
}

bool CopyFileNoFollow(const std::string& csFrom, const std::string& csTo, unsigned mode)
{
    const int from = ::open(csFrom.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0)
        return false;
    const int to = OpenForWriting(csTo, false, mode);
    bool ok = to >= 0;
    char buffer[65536];
    while (ok) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got == 0)
            break;
        ok = got > 0;
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            ok = put > 0;
            done += ok ? put : 0;
        }
    }
    // errno is saved across the closes so the caller sees the cause of the failed open, read or
    // write.
    const int saved = errno;
    ::close(from);
    if (to >= 0)
        ::close(to);
    errno = saved;
    return ok;
}

std::string StagedFile(const std::string& csStagingFolder, int n)
{
    return csStagingFolder + "KVFiles" + std::to_string(n) + ".tmp";
}

std::string DefaultInstallFolder(const platform::Registry& registry)
{
    if (auto exePath = registry.GetString(kProgramKey, "ExePath")) {
        std::size_t slash = exePath->rfind('/');
        // slash > 0 keeps an ExePath directly in the root, such as "/korvalo", from giving an
        // empty folder; it falls back to the home default instead.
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
    // Only the first entry counts: "/usr/share/:/opt/share" gives "/usr/share", and an empty or
    // relative first entry gives no folder.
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
        // The error_code overload yields no entries for a missing or unreadable root; the set
        // sorts names and keeps a group found in both roots once.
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
    // An unreadable or empty folder is not foreign; a non-empty one is foreign unless it holds an
    // entry named after the program's executable.
    if (error || it == std::filesystem::directory_iterator())
        return false;
    return !std::filesystem::exists(csFolder + "/" + kProgramName, error);
}

bool IsBelow(const std::string& csPath, const std::string& csFolder)
{
    // The separator check keeps "/ab" from counting as below "/a", and the size test rejects "/a/"
    // itself, so only "/a/x" and deeper pass.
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
        // "//a" and "/a/./b" fail on their parts, while the loop stops at a trailing '/' before an
        // empty part is seen, so "/a/" passes.
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace setup
