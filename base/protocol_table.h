#pragma once
// One row per protocol a transfer record can name in csProtocol or csDestinProtocol.
// Every decision that depends on the kind of a transfer asks this table; the stored
// texts ("FTP", "FTPS", "SFTP", "FILE", "HTTP", "GNUTELLA") never change.
//
// Adding a protocol: a row here, a worker class in a folder of its own, and the
// application's worker start for its EWorkerKind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class CTransferRecord;

// The kinds of worker thread the main frame starts for transfers.
enum class EWorkerKind { FtpClient, FileClient, HttpClient, SftpClient };

struct CProtocolInfo {
    const char* csName;              // the stored text
    const char* csScheme;            // the scheme of its addresses ("" when none)
    std::optional<EWorkerKind> eWorker;   // the worker that runs its transfers
    std::uint16_t nDefaultPort;      // 0 when it has no port
    bool bTls;                       // TLS from the start or after AUTH (SSH encrypts SFTP itself)
    bool bRemoteFiles;               // a server the explorer panes browse (FTP, FTPS and SFTP)
    bool bRequeueWhenStopped;        // an unfinished job goes back to the queue when its worker stops
    bool bPaneOwned;                 // transfers show in an explorer pane
};

// The row of a stored protocol text (exact case), nullptr for anything else.
const CProtocolInfo* FindProtocol(std::string_view name);
// The row whose scheme begins the address ("ftps://host" -> FTPS), case-insensitively.
const CProtocolInfo* ProtocolOfAddress(std::string_view address);

// Protocol texts of file servers the panes browse ("FTP", "FTPS" or "SFTP").
bool IsFtpProtocol(std::string_view name);
bool IsLocalProtocol(std::string_view name);
bool IsHttpProtocol(std::string_view name);

// The worker that runs the record: the server's own (FTP or SFTP) when either side is a
// file server, the source's when both are, the local
// file client when both sides are local files, the HTTP client for a download from an
// HTTP or HTTPS server; none for anything else (peer downloads start their own workers).
std::optional<EWorkerKind> WorkerKindFor(const CTransferRecord& record);

// Whether an unfinished job of the record goes back to the queue when its worker stops
// (neither side is a server that the job's own connection resumes).
bool RequeueWhenStopped(const CTransferRecord& record);
