/*
 * Builds the CTransferRecord for each of the four kinds of transfer: download, upload,
 * server-to-server copy and local copy. It fills each record from parsed CCliLocation values, a
 * listed server entry and the logins. Records whose source is a server share FromServer, which
 * copies the source protocol, name, folder, address, login, host and listed date. Records whose
 * source is local take the same fields from the filesystem path instead. Destination addresses are
 * Server() plus a folder ending in "/", and Server() carries no user, so logins live only in the
 * user and password fields.
 */
#include "cli/jobs.h"

#include <filesystem>

namespace cli {

namespace {

// SFTP is tested before TLS, the same order Scheme() uses.
std::string Protocol(const CCliLocation& where) { return where.bSftp ? "SFTP" : where.bTls ? "FTPS" : "FTP"; }

// Only folder-or-file is carried over; the server's real permissions are replaced by one of these
// two fixed strings.
std::string FolderAttributes(bool isFolder) { return isFolder ? "drwxr-xr-x" : "-rw-r--r--"; }

std::string ParentOf(const std::string& path)
{
    // "/home/u/a.txt" gives "/home/u/"; a bare "a.txt" has an empty parent, which WithSlash turns
    // into "/".
    return WithSlash(std::filesystem::path(path).parent_path().string());
}

void FromServer(CTransferRecord& record, const CCliLocation& source, const CTransferRecord& entry,
                const CLogin& login)
{
    // An entry counts as a folder by the first attribute character, 'd' or 'D'; empty attributes
    // count as a file.
    const bool isFolder = !entry.FtpAttributes.empty() && (entry.FtpAttributes[0] == 'd' || entry.FtpAttributes[0] == 'D');
    record.csProtocol = Protocol(source);
    record.FtpAttributes = FolderAttributes(isFolder);
    record.csFolder = source.Folder();
    record.csFileName = source.Name();
    record.csFullFromAddress = source.Server() + record.csFolder + record.csFileName;
    // The source login goes into the *Source fields; ServerCopyJob puts the destination login in
    // csUser and csPassword.
    record.csUserSource = login.csUser;
    record.csPasswordSource = login.csPassword;
    record.csHostAddress = source.csHost;
    record.csHostPort = std::to_string(source.nPort);
    record.qwFileSize = isFolder ? 0 : entry.qwFileSize;
    record.bSsl = source.bTls ? 1 : 0;
    record.nYar = entry.nYar;
    record.nMonth = entry.nMonth;
    record.nDay = entry.nDay;
    record.nHour = entry.nHour;
    record.nMin = entry.nMin;
}

}  // namespace

// Adds "/" only when missing, so calling it twice never doubles the slash, and "" becomes "/".
std::string WithSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

CTransferRecord DownloadJob(const CCliLocation& source, const CTransferRecord& entry, const CLogin& login,
                            const std::string& localFolder)
{
    CTransferRecord record;
    FromServer(record, source, entry, login);
    record.csDestinProtocol = "FILE";
    record.csDownloadTo = WithSlash(localFolder);
    record.csRealDownloadTo = record.csDownloadTo;
    // Holds the server and the source folder, without the file name.
    record.csOldSource = source.Server() + record.csFolder;
    return record;
}

CTransferRecord UploadJob(const std::string& localPath, bool isFolder, std::uint64_t size,
                          const CCliLocation& destination, const std::string& remoteFolder, const CLogin& login)
{
    CTransferRecord record;
    record.csProtocol = "FILE";
    record.csDestinProtocol = Protocol(destination);
    // Local sources get a bare "d" or "-", unlike the ten-character strings FromServer writes.
    record.FtpAttributes = isFolder ? "d" : "-";
    record.csFolder = ParentOf(localPath);
    record.csFileName = std::filesystem::path(localPath).filename().string();
    record.csFullFromAddress = localPath;
    // WithSlash is applied even though callers pass a folder ending in "/"; since it never
    // doubles, either form gives one slash.
    record.csRealDownloadTo = destination.Server() + WithSlash(remoteFolder);
    record.csDownloadTo = record.csRealDownloadTo;
    record.csUser = login.csUser;
    record.csPassword = login.csPassword;
    record.csHostAddress = destination.csHost;
    record.csHostPort = std::to_string(destination.nPort);
    record.qwFileSize = isFolder ? 0 : size;
    record.bSsl = destination.bTls ? 1 : 0;
    return record;
}

CTransferRecord ServerCopyJob(const CCliLocation& source, const CTransferRecord& entry, const CLogin& sourceLogin,
                              const CCliLocation& destination, const std::string& remoteFolder,
                              const CLogin& destinationLogin)
{
    CTransferRecord record;
    FromServer(record, source, entry, sourceLogin);
    record.csDestinProtocol = Protocol(destination);
    record.csRealDownloadTo = destination.Server() + WithSlash(remoteFolder);
    record.csDownloadTo = record.csRealDownloadTo;
    record.csOldSource = source.Server() + record.csFolder;
    record.csUser = destinationLogin.csUser;
    record.csPassword = destinationLogin.csPassword;
    return record;
}

CTransferRecord LocalCopyJob(const std::string& localPath, bool isFolder, std::uint64_t size,
                             const std::string& localFolder)
{
    CTransferRecord record;
    record.csProtocol = "FILE";
    record.csDestinProtocol = "FILE";
    record.FtpAttributes = isFolder ? "d" : "-";
    record.csFolder = ParentOf(localPath);
    record.csFileName = std::filesystem::path(localPath).filename().string();
    record.csFullFromAddress = localPath;
    record.csDownloadTo = WithSlash(localFolder);
    record.csRealDownloadTo = record.csDownloadTo;
    // A local copy has no server, so the host and port get fixed placeholder values.
    record.csHostAddress = ":";
    record.csHostPort = "0";
    record.qwFileSize = isFolder ? 0 : size;
    return record;
}

}  // namespace cli
