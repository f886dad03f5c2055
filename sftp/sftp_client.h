#pragma once
// The thread of one SFTP connection. Like an FTP connection it serves an explorer pane
// (browsing, folder creation, deletion) or the main frame (an unattended transfer, then
// further queued transfers for the same server on the same connection). The file data
// moves on this thread between the pauses and stops it is told about.

#include <memory>
#include <string>

#include "engine/command_protocol.h"
#include "sftp/sftp_session.h"

// The records of a folder listing as the panes and folder jobs take them.
void SftpEntriesToRecords(const std::vector<CSftpEntry>& entries, const std::string& folder, const std::string& user,
                          const std::string& password, const std::string& address, CTransferRecordArray& records);

// Whether a link in folder (an absolute server path) to the folder target leads back to
// folder or one of the folders that hold it.
bool SftpLinkLeadsBack(const std::string& folder, const std::string& target);

// Trusts a host key for the rest of the process (the "once" answer), so the workers that
// run the transfers of a session connect to it without asking again.
void TrustHostKeyForProcess(const std::string& host, const std::string& fingerprint);
bool IsHostKeyTrustedForProcess(const std::string& host, const std::string& fingerprint);

class CSftpClient : public CCommandProtocol {
public:
    CSftpClient();
    ~CSftpClient() override;

    int ExitInstance() override;
    int Connect(const std::string& address) override;
    int RunJob() override;
    int ParseAddress(const std::string& url, std::string& host, std::string& port) override;
    int OnRefreshList() override;
    int OnDirUp() override;
    int OnMakeDir(platform::Message& msg) override;
    int OnFileOperation(platform::Message& msg) override;
    int OnTransferComplete() override;
    int OnContinueJob() override;

    CSftpSession m_session;
    std::string m_csCurrentDir;   // the folder a pane shows, with a trailing slash
    CTransferRecordArray m_aListing;

private:
    CSftpCallbacks Callbacks();
    bool ShowFolder(const std::string& path);
    int TransferFile();
    // A download over several sessions when the setting and the file's size call for it,
    // or when its stored ranges wait: the job's result, or -1 for one session.
    int TransferSegments(const std::string& remote, const CSftpEntry& there);
    bool TransferFolder();
    void EnqueueChildren(const CTransferRecordArray& listing);
    bool MakeFolders(const std::string& path, std::string& error);
    // Marks the current job failed for why (the row shows it, the logs too) and tells the
    // main frame; its bytes stay for a resumed transfer.
    void FailJob(const std::string& why);
    bool StopAsked() const;
    bool m_bRanUnattended = false;
};
