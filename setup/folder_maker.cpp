/*
 * Makes the missing folders of a path by working upward from the file's own folder to the deepest
 * level mkdir can make, then starting again from the full path, so each pass reaches one level
 * further down.
 */
#include "setup/folder_maker.h"

#include <sys/stat.h>

#include <cerrno>

#include "setup/setup_log.h"

namespace setup {

namespace {

bool IsFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

bool MyCreateDirectory(const std::string& csPath, CSetupLog& log)
{
    std::size_t own = csPath.rfind('/');
    if (own == std::string::npos || own == 0)
        return false;
    // For /a/b/c/f with only /a present: pass one fails on /a/b/c, makes /a/b and repeats; pass
    // two makes /a/b/c and, having cut nothing, ends.
    for (;;) {
        std::string current = csPath;
        bool cut = false;
        bool made = false;
        for (;;) {
            std::size_t slash = current.rfind('/');
            if (slash == std::string::npos || slash == 0)
                return IsFolder(csPath.substr(0, own));
            std::string folder = current.substr(0, slash);
            bool ok = ::mkdir(folder.c_str(), 0755) == 0;
            made = ok;
            if (ok || (errno == EEXIST && IsFolder(folder)) || errno == EACCES) {
                log.WriteLog(folder + "/");
                break;
            }
            current = folder;
            cut = true;
        }
        // Only a level made anew lets the next pass get further down.
        if (!cut || !made)
            return IsFolder(csPath.substr(0, own));
    }
}

}  // namespace setup
