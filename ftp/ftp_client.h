#pragma once
// The thread of one FTP or FTPS connection. It serves an explorer pane (browsing, folder
// creation, deletion) or the main frame (an unattended transfer, then further queued
// transfers for the same server on the same connection, without a new login). The worker
// is the FTP session itself: one job, one control connection, one data thread.

#include <string>

#include "engine/login_payload.h"
#include "ftp/ftp_protocol.h"
#include "platform/message.h"

// Offered as the password of an anonymous login.
inline constexpr const char* FTP_ANONYMOUS_PASSWORD = "korvalo@example.com";

class CFtpClient : public CFtpProtocol {
public:
    CFtpClient();
    ~CFtpClient() override;

    int ExitInstance() override;
    int Connect(const std::string& address) override;
    int RunJob() override;
    int ParseAddress(const std::string& url, std::string& host, std::string& port) override;
    int OnTransferError() override;
    int OnFileOperation(platform::Message& msg) override;
    int OnRefreshList() override;
    int OnDirUp() override;
    int OnMakeDir(platform::Message& msg) override;
    int OnDownloadEnd() override;
    int OnConnectionClosed(bool flag) override;
    int OnTransferComplete() override;
    int OnContinueJob() override;
    int OnPauseTransfer(platform::Message& msg) override;

    bool ConnectFtp(const std::string& label);
    bool StartFtpSession();
    // Goes on with a control connection another owner logged in (control_handover.h).
    bool GoOnWithHandedControl(const std::string& host, int port, const std::string& label);

    std::string m_csBrowseDir;

private:
    // False when the user (or nobody, unattended) declined to try other credentials.
    bool AskForLogin(std::string& user, std::string& password);
    void EndClientThread();
    // Marks the current job failed for why (logged) and tells the main frame; its bytes
    // stay for a resumed transfer.
    void FailJob(const std::string& why);
    // The end of a download that ran over several connections.
    int EndSegments();
    bool m_bRanUnattended = false;
    bool m_bInFtpJob = false;   // RunFtpJob is on the stack
    // Whether the session asked for TLS; m_control.m_bTls says whether the control connection has it.
    bool m_bTlsWanted = false;
};
