#pragma once
// A connection of the tool's own to an FTP, FTPS or SFTP server, on the calling thread:
// it asks the certificate (or host key) question, finds a login that works (from the URL,
// keys, or asked at the terminal), lists folders and looks up what a path names. The
// transfers themselves run in the program's workers with the login found here.

#include <functional>
#include <memory>
#include <string>

#include "cli/location.h"
#include "base/transfer_record.h"

class CSftpSession;

namespace cli {

class CLoggedProtocol;

class CRemoteSession {
public:
    CRemoteSession();
    ~CRemoteSession();
    CRemoteSession(const CRemoteSession&) = delete;
    CRemoteSession& operator=(const CRemoteSession&) = delete;

    // Connects and logs in. Without a user in the URL the login is anonymous; a user
    // without a password is asked for it. A refused login is asked again at a terminal
    // (three tries); without one it fails. error tells why in words for the user.
    bool Open(const CCliLocation& where, std::string& error);
    void Close();
    // Leaves the logged-in connection to the first worker for this server and login
    // (ftp/control_handover.h); whatever no worker took is closed with the session.
    void HandOver();

    // The listing of a folder (without ".."); false when it cannot be entered or listed.
    bool List(const std::string& folder, CTransferRecordArray& entries, std::string& error);
    // The same listing handed to each entry by entry as it arrives, none kept; false
    // when the folder cannot be entered or listed (entries may have been handed on).
    bool ListEach(const std::string& folder, const std::function<void(const CTransferRecord&)>& each,
                  std::string& error);
    // What path names: a listing entry (folder or file, size) from its parent's listing;
    // "/" is a folder. False when there is no such entry.
    bool Lookup(const std::string& path, CTransferRecord& entry, std::string& error);

    const std::string& User() const { return m_csUser; }
    const std::string& Password() const { return m_csPassword; }
    // Whether Open got as far as connecting: its failure then belongs to the transfer
    // (User() and Password() are the login last tried).
    bool ConnectTried() const { return m_bConnectTried; }

private:
    bool Connect(std::string& error);
    bool OpenSftp(std::string& error);

    CCliLocation m_where;
    std::unique_ptr<CLoggedProtocol> m_pFtp;
    std::unique_ptr<CSftpSession> m_pSftp;
    std::string m_csUser;
    std::string m_csPassword;
    bool m_bHandedOver = false;
    bool m_bConnectTried = false;
};

// True for a listing entry that is a folder ("d..." attributes).
bool IsFolderEntry(const CTransferRecord& entry);

}  // namespace cli
