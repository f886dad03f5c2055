/*
 * Holds the fixed protocol table and answers questions from it. Lookup is by stored name (exact
 * case) or by address scheme (any case). For a transfer record it also decides which worker runs
 * it and whether it is requeued when its worker stops. Questions about a record look at both
 * csProtocol and csDestinProtocol.
 */
#include "base/protocol_table.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "base/transfer_record.h"

namespace {

constexpr std::uint16_t FTP_PORT = 21;
constexpr std::uint16_t HTTP_PORT = 80;
constexpr std::uint16_t SSH_PORT = 22;
constexpr std::uint16_t GNUTELLA_PORT = 6346;

const CProtocolInfo PROTOCOLS[] = {
    // name       scheme      worker                     port           tls    remote requeue pane
    {"FTP",      "ftp",      EWorkerKind::FtpClient,    FTP_PORT,      false, true,  false, true},
    {"FTPS",     "ftps",     EWorkerKind::FtpClient,    FTP_PORT,      true,  true,  false, true},
    {"SFTP",     "sftp",     EWorkerKind::SftpClient,   SSH_PORT,      false, true,  false, true},
    {"FILE",     "file",     EWorkerKind::FileClient,   0,             false, false, true,  true},
    {"HTTP",     "http",     EWorkerKind::HttpClient,   HTTP_PORT,     false, false, true,  false},
    {"GNUTELLA", "gnutella", std::nullopt,              GNUTELLA_PORT, false, false, true,  false},
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // Bytes are cast to unsigned char before tolower, since passing it a negative char
               // is undefined.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

const CProtocolInfo* FindProtocol(std::string_view name)
{
    for (const CProtocolInfo& row : PROTOCOLS)
        if (name == row.csName)
            return &row;
    return nullptr;
}

const CProtocolInfo* ProtocolOfAddress(std::string_view address)
{
    for (const CProtocolInfo& row : PROTOCOLS) {
        const std::string scheme = std::string(row.csScheme) + ":";
        if (StartsWithNoCase(address, scheme))
            return &row;
    }
    return nullptr;
}

bool IsFtpProtocol(std::string_view name)
{
    const CProtocolInfo* row = FindProtocol(name);
    // True for FTP, FTPS and SFTP, the rows with bRemoteFiles set.
    return row && row->bRemoteFiles;
}

bool IsLocalProtocol(std::string_view name) { return name == "FILE"; }

bool IsHttpProtocol(std::string_view name) { return name == "HTTP"; }

std::optional<EWorkerKind> WorkerKindFor(const CTransferRecord& record)
{
    // The source side is checked first, so FTP to SFTP runs on the FTP client; GNUTELLA and
    // unknown texts fall through to nullopt.
    for (const std::string* side : {&record.csProtocol, &record.csDestinProtocol})
        if (const CProtocolInfo* row = FindProtocol(*side); row && row->bRemoteFiles)
            return row->eWorker;
    if (IsLocalProtocol(record.csProtocol) && IsLocalProtocol(record.csDestinProtocol))
        return EWorkerKind::FileClient;
    if (IsHttpProtocol(record.csProtocol) && IsLocalProtocol(record.csDestinProtocol))
        return EWorkerKind::HttpClient;
    return std::nullopt;
}

bool RequeueWhenStopped(const CTransferRecord& record)
{
    // Texts without a row do not count, so two unknown texts give true; any known side whose row
    // says no wins, e.g. FILE to FTP gives false.
    for (const std::string* name : {&record.csProtocol, &record.csDestinProtocol})
        if (const CProtocolInfo* row = FindProtocol(*name); row && !row->bRequeueWhenStopped)
            return false;
    return true;
}
