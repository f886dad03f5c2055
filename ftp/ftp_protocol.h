#pragma once
// FTP and FTPS over passive data connections: the control channel (commands, replies,
// login with explicit TLS), listings of remote folders, and file and folder jobs. The FTP
// worker (CFtpClient) is one of these; everything runs on its thread.
//
// Operations return nonzero for success; a few return a third value (-1 the control
// connection is gone or the server refused RETR/STOR, 530 the login was refused). The
// reason of a failure is left in m_control.m_csError.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/command_protocol.h"
#include "base/transfer_record.h"

class CFtpSegmentedDownload;
struct CFtpSegmentsOutcome;

inline constexpr std::uint32_t FTP_CONNECT_TIMEOUT_MS = 10000;
inline constexpr std::uint32_t FTP_REPLY_TIMEOUT_MS = 30000;
inline constexpr std::uint32_t FTP_DATA_TIMEOUT_MS = 60000;
inline constexpr int FTP_LOGIN_REFUSED = 530;
// A reply (all lines of a multi-line one) longer than this fails its command.
inline constexpr std::size_t FTP_MAX_REPLY_BYTES = 64 * 1024;

// How long every FTP connection of the process waits: for a reply on the control
// connection (silence after a command) and for bytes on a data connection.
struct CFtpTimeOuts {
    std::uint32_t replyMs = FTP_REPLY_TIMEOUT_MS;
    std::uint32_t dataMs = FTP_DATA_TIMEOUT_MS;
};
CFtpTimeOuts FtpTimeOuts();
void SetFtpTimeOuts(const CFtpTimeOuts& timeOuts);

// The verb of a command line, for messages: "RETR name\r\n" -> "RETR".
std::string CommandVerb(const std::string& command);
// A reply or an error text on one line, without its line ends, for messages.
std::string OneLine(const std::string& text);
// "no reply from the server for 30 s (control connection timed out)".
std::string ReplyTimeOutText();
// True when the last path component is exactly "..": "/a/b/.." but not "/v1..2".
bool EndsInParentStep(const std::string& path);

inline constexpr const char* FTP_HIDDEN_PASSWORD = "PASS [hidden]";
inline constexpr const char* FTP_TLS_REFUSED =
    "The server refused TLS (AUTH TLS and AUTH SSL); no clear-text login was made";

// Reads the six numbers of a PASV reply inside its parentheses: "h1.h2.h3.h4:port:1".
// False (address unchanged) when the reply has no parentheses, fewer than six numbers,
// or an address part that is not a number from 0 to 255.
bool ParsePassiveReply(const std::string& reply, std::string& address);

// Reads the port of an EPSV reply: "229 ... (|||port|)" with any delimiter for "|".
bool ParseExtendedPassiveReply(const std::string& reply, int& port);

// True for the first line of a multi-line reply: three digits and "-".
bool IsMultiLineStart(const std::string& line);

// The code of a reply: the number its first three characters give (0 for a short reply).
int ReplyCode(const std::string& reply);

class CFtpProtocol : public CCommandProtocol {
public:
    CFtpProtocol();
    ~CFtpProtocol() override;

    // Control channel.
    // Sends text and reads its whole reply into text (empty when the connection failed or
    // timed out). False unless the reply holds expected; m_control.m_csError then names the command
    // and the reply or the failure.
    bool SendCommand(SOCKET socket, std::string& text, const std::string& expected,
                     const std::string& terminator = "\r\n");
    // timeoutMs 0: the process's reply time-out (FtpTimeOuts).
    bool ReadReplyUntil(SOCKET socket, std::string& text, const std::string& terminator,
                        std::uint32_t timeoutMs = 0);
    // Reads on after a first line "ddd-..." until the closing "ddd " line; the whole reply
    // is appended to reply. False when the reply ended early or grew past
    // FTP_MAX_REPLY_BYTES.
    bool ReadMultiLineRest(SOCKET socket, std::string& reply, const std::string& code);
    // Reads one whole reply (multi-line ones to their closing line) after a command whose
    // verb names it in m_control.m_csError when it fails.
    bool ReadReply(SOCKET socket, std::string& reply, const std::string& verb);
    int Login(SOCKET socket, const std::string& user, const std::string& password);
    bool NegotiateTls(SOCKET socket);
    bool SetTransferType(const std::string& type);
    bool SetProtectionLevel(const std::string& level);
    // Sends one command that must be answered 200; the reply code is kept in m_nLastReply.
    bool SendExpectingOk(const std::string& command);
    bool QueryCurrentFolder();
    int ChangeDirectory(std::string& reply, const std::string& path);
    int ChangeDirectory(const std::string& path);
    bool ChangeToParent();
    bool MakeDirectory(const std::string& path);
    bool ChangeOrMakeDirectory(const std::string& path);
    bool DeleteEntry(const std::string& entry, bool folder);
    bool Quit();

    // Data channel and listings.
    // PASV, or EPSV over IPv6 and when PASV is refused; the reply is kept in m_csPasvReply.
    bool RequestPassive(std::string& reply);
    bool ConnectDataChannel(const std::string& pasvReply, SOCKET& socket);
    bool ListFolder();
    bool ShowFolder(const std::string& path);

    // File and folder jobs.
    int RunJob() override;
    int RunFtpJob();
    int TransferFile(const std::string& folder, const std::string& name);
    bool TransferFolder(const std::string& folder, const std::string& name, char attribute);
    int EnqueueChildren(const std::string& name);
    bool NewerWins();
    bool DeleteTree(const std::string& entry);
    // SIZE: the server's size of a file of the current folder; false where it does not say.
    bool QuerySize(const std::string& name, std::uint64_t& size);
    // A download of a large file over further logins of its own (ftp_segments.cpp); false
    // when it runs over this connection as before.
    bool StartSegments(const std::string& folder, const std::string& name);
    std::shared_ptr<CFtpSegmentedDownload> m_pSegments;
    std::shared_ptr<CFtpSegmentsOutcome> m_pSegmentsOutcome;

    bool m_bAuthDone = false;
    std::string m_csControlIP;
    std::string m_csBrowseFolder;
    std::string m_csListedFolder;
    std::string m_csJobProtocol;
    SOCKET m_nDataSocket = INVALID_SOCKET;
    int m_nLastReply = 0;
    std::string m_csPasvReply;
    CTransferRecordArray m_aListing;
    // When set, ListFolder hands each entry here as it is read instead of keeping it in
    // m_aListing (which then holds only ".."), so a listing of 100,000 files is never
    // held whole.
    std::function<void(CTransferRecord&)> m_onListEntry;
    std::string m_csCurrentDir;
    std::string m_csType;
    std::string m_csProt;
    // Set when the last job was turned round by NewerWins: it must not run in the first
    // direction any more.
    bool m_bJobReversed = false;

protected:
    // Every command and reply goes through here to the log window.
    virtual void Log(const std::string& text);

private:
    bool UploadJob() const;
    bool SendPassiveCommand(const char* command, const char* expected, std::string& reply);
    void CloseDataSocket();
    bool ReadListing(CCommandConnection& reader);
    void AddListLine(std::string line, bool first);

    std::size_t m_nEntriesHandedOn = 0;   // by m_onListEntry in the current listing
};
