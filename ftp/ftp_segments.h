#pragma once
// An FTP download over several connections at once. Every further connection is a login
// of its own (same user, passive data, REST at its range's first byte, RETR); it writes
// its range at its offset in the file made at its final size, and its data connection is
// closed once the range's end is reached. A login the server refuses (421, 530: too many
// connections) keeps the connections the download has. The map of ranges is stored
// through the segment journal, so a stopped download goes on from every range's offset.
// The file's size and modification time (MDTM) are the map's validator.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/transfer_record.h"
#include "engine/segment_plan.h"
#include "engine/segmented_fetch.h"
#include "ftp/ftp_protocol.h"

// Where further logins go and with what.
struct CFtpSegmentSource {
    std::string csHost;
    int nPort = 0;
    std::string csUser;
    std::string csPassword;
    std::string csFolder;
    std::string csName;
    // Explicit TLS like the first connection (AUTH TLS, PBSZ 0, PROT P, data connections
    // resuming their login's session): csTlsHost is the name the user gave, csCertificate
    // the fingerprint of the certificate the first connection accepted, the only one
    // further connections take.
    bool bTls = false;
    std::string csTlsHost;
    std::string csCertificate;
};

// The validator of a file: its size and, where the server tells it, its MDTM time.
std::string FtpValidator(std::uint64_t size, const std::string& modified);

// The map a download goes on with: the stored one while the file on disk and the
// server's validator still match it, else a fresh one written up to `written`.
CSegmentMap FtpSegmentMap(const CTransferRecord& job, const std::string& validator, std::uint64_t localFileSize,
                          std::uint64_t written);

// A control connection of its own, logged in, in binary mode and in the file's folder.
class CFtpRangeSession : public CFtpProtocol {
public:
    // False with the reason in error; refusal: the server said 421 or 530 (no more logins).
    bool Open(const CFtpSegmentSource& source, std::string& error, bool& refusal);
    // The server's size and MDTM time of the file ("" where it has no MDTM).
    bool Describe(const std::string& name, std::uint64_t& size, std::string& modified);
    // REST first, RETR, and the data connection to read the range from (through TLS when
    // the login has it); data then owns the socket.
    bool StartRange(const std::string& name, std::uint64_t first, CCommandConnection& data, std::string& error);
    void Close();

protected:
    void Log(const std::string&) override {}
};

struct CFtpSegmentsOutcome : CRangeFetchOutcome {};

class CFtpSegmentedDownload : public CSegmentedFetch {
public:
    // first: a session opened already (the proof that the server takes another login).
    CFtpSegmentedDownload(CTransferRecord record, CFtpSegmentSource source, CSegmentMap map, int connections,
                          std::unique_ptr<CFtpRangeSession> first);

    // The main frame that is told when the data starts (the row shows it running).
    void SetMainWindow(platform::HWND window) { m_mainWnd = window; }
    // On the data thread: fetches every range; posts progress and errors to the worker.
    void Run(CFtpSegmentsOutcome& outcome);

private:
    void Serve(std::unique_ptr<CFtpRangeSession> session);
    // Reads the data connection into the segment until the segment ends (true).
    bool Pump(CCommandConnection& data, std::uint64_t segment, std::string& error);
    // Waits attempt seconds before another login; false when the download is stopped.
    bool WaitBeforeLogin(int attempt);

    const CFtpSegmentSource m_source;
    const int m_nConnections;
    std::unique_ptr<CFtpRangeSession> m_pFirst;
    platform::HWND m_mainWnd = 0;

    // Under m_mutex:
    bool m_bNoMoreLogins = false;
};
