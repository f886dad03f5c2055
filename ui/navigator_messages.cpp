// The pane messages: what the pane's worker (and the main frame) tell and ask the pane.

#include "ui/navigator.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTreeView>


#include "app/logging.h"
#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "ftp/ftp_client.h"
#include "net/messages.h"
#include "ui/pane_messages.h"
#include "engine/pane_messages.h"
#include "net/socket_registry.h"
#include "platform/file_system.h"
#include "ui/pane_dialogs.h"

namespace {

std::string PathOf(const std::string* text) { return text ? *text : std::string(); }

std::string WithoutTrailingSlash(std::string text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool IsMountPointPath(const std::string& path)
{
    for (const platform::MountedFileSystem& mounted : platform::MountedFileSystems())
        if (mounted.csMountPoint == path)
            return true;
    return false;
}

template <class T>
T* PointerParam(platform::WPARAM value) { return reinterpret_cast<T*>(value); }

template <class T>
T* PointerParam(platform::LPARAM value) { return value == 0 || value == -1 ? nullptr : reinterpret_cast<T*>(value); }

}  // namespace

// ---------------------------------------------------------------------------------
// Pane messages

platform::LRESULT CdlgNavigator::WindowProc(platform::Message& msg)
{
    // A worker the pane has replaced may still be finishing a listing: only the current
    // worker's listing is shown.
    const platform::ThreadId sender = platform::SendingThread();
    const bool fromOldWorker = sender != 0 && sender != m_worker.id;
    switch (msg.message) {
    case WM_PANE_READY:
        return fromOldWorker ? 0 : OnReady(msg.lParam);
    case WM_PANE_RECONNECT:
        // A worker the user stopped may still ask to connect again: it is not heard.
        if (msg.wParam != PANE_SELF_POST && m_dwStoppedWorker)
            return 0;
        return OnReconnect();
    case WM_PANE_CWD_FAILED:
        if (m_dwStoppedWorker)
            return 0;
        return OnCwdFailed(PointerParam<std::string>(msg.wParam));
    case WM_PANE_DISCONNECTED:
        return OnDisconnected(msg.wParam);
    case WM_RESUME_TRANSFER:
        return OnResumeTransfer(msg);
    case WM_PANE_REFRESH:
        return OnRefreshMessage();
    case WM_PANE_CLEAR_ADDRESS:
        m_address.csAddress.clear();
        m_address.csHostPart.clear();
        return 0;
    case WM_PANE_REDRAW:
        m_pDetails->viewport()->update();
        m_pIcons->viewport()->update();
        return 0;
    case WM_PANE_UP:
        return OnUpMessage();
    case WM_PANE_LOGGED_IN:
        ++m_nLoginsReported;
        if (auto* user = PointerParam<std::string>(msg.wParam))
            m_csUser = *user;
        if (auto* password = PointerParam<std::string>(msg.lParam))
            m_csPassword = *password;
        return 0;
    case WM_PANE_GET_LOGIN:
        msg.reply = std::make_unique<CFtpLoginPayload>(m_address.csHostPart, m_csUser, m_csPassword);
        return 1;
    case WM_PANE_LISTING:
        if (fromOldWorker)
            return 0;
        return OnListing(PointerParam<CTransferRecordArray>(msg.wParam), PointerParam<std::string>(msg.lParam));
    case WM_PANE_GET_FOLDER:
        return ReplyText(msg, m_address.csProtocol == "FILE" ? m_address.LocalFolder() : m_address.csAddress);
    case WM_PANE_GET_START_FOLDER:
        return ReplyText(msg, m_address.LocalFolder());
    case WM_PANE_FOLDER:
        if (auto* folder = PointerParam<std::string>(msg.wParam); folder && !fromOldWorker)
            m_csLocalFolder = *folder;
        return 0;
    case WM_PANE_GET_ADDRESS:
        return ReplyText(msg, m_address.csHostPart);
    case WM_PANE_GET_PATH:
        return ReplyText(msg, m_address.csRemotePath);
    case WM_TRANSFER_EVENT:
        return OnTransferEvent(PointerParam<CTransferRecord>(msg.wParam));
    case WM_PANE_MAKE_DIR:
        return OnMakeDirMessage(msg);
    case WM_PANE_DELETED:
        return OnDeleted(PointerParam<CTransferRecordArray>(msg.wParam));
    case WM_PANE_FILE_OPERATION:
        return OnFileOperation(msg);
    case WM_PANE_GET_TLS:
        return m_address.bTls ? 1 : 0;
    case WM_PANE_AUTHORIZE:
        return OnAuthorize(msg);
    case WM_REFRESH_FOCUSED:
        ScheduleRefresh();
        return 0;
    default:
        return 0;
    }
}

platform::LRESULT CdlgNavigator::ReplyText(platform::Message& msg, const std::string& text)
{
    msg.reply = std::make_unique<platform::TextPayload>(text);
    return 1;
}

// Rebuilds m_address after a listing. For FILE it uses the folder last reported through
// WM_PANE_FOLDER, and keeps the address if none was reported. For servers it reparses csBaseUrl
// plus csRemotePath, which picks up any path OnListing stored.
platform::LRESULT CdlgNavigator::OnReady(platform::LPARAM lParam)
{
    // An lParam of -2 empties the list before the address is rebuilt.
    if (lParam == -2)
        m_pModel->Clear();
    if (m_address.csProtocol == "FILE") {
        if (!m_csLocalFolder.empty())
            m_address = ParsePaneAddress(m_csLocalFolder);
    } else {
        m_address = ParsePaneAddress(m_address.csBaseUrl + m_address.csRemotePath);
    }
    // OnListing compares against this to decide whether to keep the selection. OnCwdFailed falls
    // back to it when a folder cannot be entered.
    m_csListedAddress = m_address.csAddress;
    // The transfers list exists once the frame has started: followed from the first listing.
    FollowTransfers();
    // What the user is typing into the box stays there.
    if (!m_pAddressBox->hasFocus() || !m_pAddressBox->lineEdit()->isModified())
        ShowAddress();
    SetListEnabled(true);
    // The ".." row is not counted: five rows including ".." show "4 objects", and a count of 1
    // takes the singular.
    const int count = m_pModel->FindName("..") >= 0 ? m_pModel->rowCount() - 1 : m_pModel->rowCount();
    SetStatus(m_address.csAddress + "  " + std::to_string(count) + (count == 1 ? " object" : " objects"));
    m_pDetails->viewport()->update();
    UpdateButtons();
    return 0;
}

// Throws away the current worker and starts a new one for the current address. It first clears the
// stopped-worker marker, takes the address from the box if the pane has none, and applies any
// pending login.
platform::LRESULT CdlgNavigator::OnReconnect()
{
    m_dwStoppedWorker = 0;
    const std::string box = AddressBoxText();
    if (m_address.csAddress.empty() && !box.empty())
        SetAddress(box);
    if (!m_csPendingUser.empty() || !m_csPendingPassword.empty()) {
        m_csUser = m_csPendingUser;
        m_csPassword = m_csPendingPassword;
        ResetPendingLogin();
    }
    // Forgetting the old worker makes its late messages count as an old worker's in WindowProc, so
    // they are filtered out there.
    StopWorker();
    m_worker = {};
    m_pModel->Clear();
    const EWorkerKind kind = m_address.csProtocol == "SFTP" ? EWorkerKind::SftpClient
                             : m_address.IsServer()         ? EWorkerKind::FtpClient
                                                            : EWorkerKind::FileClient;
    // The kind is chosen before this check, so any address that is neither FILE nor a server stops
    // here whatever kind was picked.
    if (m_address.csProtocol != "FILE" && !m_address.IsServer()) {
        SetStatus("There is no client for " + m_address.csProtocol + " addresses");
        UpdateButtons();
        return 0;
    }
    CMainFrame* frame = m_app.MainFrame();
    // The worker receives the main frame's handle, or 0 when there is no frame.
    m_worker = m_app.StartWorker(kind, frame ? frame->m_hWnd : 0);
    // Recorded even when the start fails.
    m_workerAddress = m_address;
    // An id of 0 means no worker thread was started.
    if (!m_worker.id) {
        SetStatus("The connection could not be started");
        UpdateButtons();
        return 0;
    }
    ++m_nWorkersStarted;
    SetStatus(m_address.IsServer() ? "Connecting to " + m_address.csHostPart + "..." : "Listing " + m_address.csAddress);
    // If the connect request cannot be posted, the worker is forgotten. Its messages then fail the
    // sender check, because the current id is 0.
    if (!platform::PostThreadMessage(m_worker.id, WM_CONNECT_SESSION, m_hWnd, 0)) {
        m_worker = {};
        SetStatus("The connection could not be started");
    }
    UpdateButtons();
    return 0;
}

platform::LRESULT CdlgNavigator::OnCwdFailed(const std::string* address)
{
    // From the worker: the folder asked for could not be entered, and address is where
    // the server still is. From the pane itself (opening an item): the folder to list.
    const bool opening = m_bOpeningItem;
    // The flag is cleared first, so a later report from the worker is never taken for the pane's
    // own opening.
    m_bOpeningItem = false;
    const std::string failed = m_address.csAddress;
    // A null pointer gives an empty target, which means there is nowhere to go.
    std::string target = PathOf(address);
    if (!target.empty()) {
        // For example, a server report whose remote path is /pub becomes the pane's csBaseUrl
        // followed by /pub, and then /pub/ after the slash step below.
        const CPaneAddress given = ParsePaneAddress(target);
        // A server's report names the folder with its plain scheme and without the
        // default port: the pane keeps its own server part.
        if (given.IsServer() && m_address.IsServer())
            target = m_address.csBaseUrl + given.csRemotePath;
        else
            target = given.bHasLogin ? given.csBaseUrl + given.csRemotePath : given.csAddress;
    }
    // Targets always end in a slash, matching the folder form used by OnListing.
    if (!target.empty() && target.back() != '/')
        target += '/';
    if (!opening) {
        SetStatus("Cannot open " + failed);
        SetListEnabled(true);
        // The listing on show stays; only a pane that has none lists where the server is.
        if (!m_csListedAddress.empty() || target.empty() ||
            WithoutTrailingSlash(ParsePaneAddress(target).csAddress) == WithoutTrailingSlash(failed)) {
            if (!m_csListedAddress.empty())
                m_address = ParsePaneAddress(m_csListedAddress);
            ShowAddress();
            return 0;
        }
    }
    // Opening always reaches this point. The refresh runs synchronously, and its result is
    // returned.
    if (!target.empty())
        m_address = ParsePaneAddress(target);
    ShowAddress();
    if (opening)
        SetStatus("Listing " + m_address.csAddress);
    return platform::SendMessage(m_hWnd, WM_PANE_REFRESH);
}

// A thread of 0 stands for whichever worker is current.
platform::LRESULT CdlgNavigator::OnDisconnected(platform::WPARAM thread)
{
    // An earlier worker that ends after a reconnect is not the current one.
    if (thread != 0 && thread != m_worker.id)
        return 0;
    if (!m_worker.id)
        return 0;
    m_worker = {};
    ResetPendingLogin();
    SetListEnabled(true);
    // Only an empty status or a "Connecting"/"Listing" progress text is replaced, so other
    // messages stay visible.
    if (m_pStatus->text().isEmpty() || m_pStatus->text().startsWith(QStringLiteral("Connecting")) ||
        m_pStatus->text().startsWith(QStringLiteral("Listing")))
        SetStatus("Disconnected");
    UpdateButtons();
    return 0;
}

// Needs a CTransferRecord payload. Without a worker, it posts itself a reconnect marked
// PANE_SELF_POST and returns 1, and the record is only logged, not sent on.
platform::LRESULT CdlgNavigator::OnResumeTransfer(platform::Message& msg)
{
    auto* record = msg.PayloadAs<CTransferRecord>();
    if (!record)
        return 0;
    AddTransferLog(*record, "Resume download from explorer box");
    if (!m_worker.id) {
        AddTransferLog(*record, "try update queue");
        PostToSelf(WM_PANE_RECONNECT, PANE_SELF_POST);
        return 1;
    }
    // The row is added so that OnTransferEvent, which matches by file name, has a row to update.
    if (m_pModel->FindName(record->csFileName) < 0)
        m_pModel->AddRow(*record);
    AddTransferLog(*record, "try post resume download");
    auto jobs = std::make_unique<CTransferRecordArray>();
    jobs->Add(*record);
    // The record is copied into a one-element array that moves to the worker with the message. The
    // method returns 1 even when the post fails.
    if (!platform::PostThreadMessage(m_worker.id, WM_RESUME_TRANSFER, 0, 0, std::move(jobs)))
        AddTransferLog(*record, "Resume thread not started");
    return 1;
}

platform::LRESULT CdlgNavigator::OnRefreshMessage()
{
    // The live worker refreshes if it exists, was not stopped, and accepts the post. Otherwise the
    // pane reconnects.
    if (m_worker.id && m_worker.id != m_dwStoppedWorker && platform::PostThreadMessage(m_worker.id, WM_REFRESH_LIST))
        return 1;
    ResetPendingLogin();
    if (m_address.IsServer()) {
        // With no stored user this sets "anonymous" and FTP_ANONYMOUS_PASSWORD. OnReconnect then
        // copies them into m_csUser and m_csPassword because they are non-empty.
        m_csPendingUser = m_csUser.empty() ? "anonymous" : m_csUser;
        m_csPendingPassword = m_csUser.empty() ? FTP_ANONYMOUS_PASSWORD : m_csPassword;
    }
    return OnReconnect();
}

platform::LRESULT CdlgNavigator::OnUpMessage()
{
    // The worker moves up itself when it can. Otherwise the parent is computed here, with
    // IsMountPointPath given to ParentAddress as its mount-point test.
    if (m_worker.id && m_worker.id != m_dwStoppedWorker && platform::PostThreadMessage(m_worker.id, WM_DIR_UP))
        return 1;
    const std::string parent = ParentAddress(m_address, [](const std::string& path) { return IsMountPointPath(path); });
    m_address = ParsePaneAddress(parent);
    ShowAddress();
    // Refreshing tries the worker once more and falls back to a reconnect.
    return OnRefreshMessage();
}

platform::LRESULT CdlgNavigator::OnListing(const CTransferRecordArray* records, const std::string* path)
{
    if (!records)
        return 0;
    // Only csRemotePath changes here, and csAddress keeps the older text. OnReady rebuilds the
    // server address from csBaseUrl and csRemotePath.
    if (path && !path->empty()) {
        m_address.csRemotePath = *path;
        if (m_address.csRemotePath.back() != '/')
            m_address.csRemotePath += '/';
    }
    // The same folder listed again keeps the user's selection and current item.
    const bool sameFolder = m_csListedAddress == m_address.csAddress;
    std::vector<std::string> selected;
    std::string current;
    // Names are captured before SetRows because rebuilding and sorting change row indexes.
    if (sameFolder) {
        for (int row : SelectedRows())
            selected.push_back(m_pModel->Row(row).csFileName);
        if (m_pDetails->currentIndex().isValid())
            current = m_pModel->Row(m_pDetails->currentIndex().row()).csFileName;
    }
    m_pModel->SetRows(*records);
    if (!selected.empty() || !current.empty()) {
        std::vector<int> rows;
        for (const std::string& name : selected)
            rows.push_back(m_pModel->FindName(name));
        SelectRows(rows);
        if (const int row = m_pModel->FindName(current); row >= 0)
            m_pDetails->selectionModel()->setCurrentIndex(m_pModel->index(row, 0), QItemSelectionModel::NoUpdate);
    }
    ++m_nListingsShown;
    return 0;
}

// Only the first row with the record's file name gets the new size and status, and the status is
// shown as the name's tooltip. Records for names that are not listed are ignored.
platform::LRESULT CdlgNavigator::OnTransferEvent(const CTransferRecord* record)
{
    if (!record)
        return 0;
    for (int row = 0; row < m_pModel->rowCount(); ++row) {
        CPaneItem& item = m_pModel->Row(row);
        if (item.csFileName != record->csFileName)
            continue;
        item.qwFileSize = record->qwFileSize;
        item.m_csStatusText = record->m_csStatusText;
        m_pModel->RowChanged(row);
        break;
    }
    return 0;
}

// The payload moves unchanged to the worker, and the result is 1 only when the post succeeds.
// Without a payload or a worker, the result is 0 and the payload stays in the message.
platform::LRESULT CdlgNavigator::OnMakeDirMessage(platform::Message& msg)
{
    if (!msg.payload)
        return 0;
    if (!m_worker.id)
        return 0;
    return platform::PostThreadMessage(m_worker.id, WM_MAKE_DIR, 0, 0, std::move(msg.payload)) ? 1 : 0;
}

platform::LRESULT CdlgNavigator::OnDeleted(const CTransferRecordArray* records)
{
    if (!records || records->IsEmpty())
        return 0;
    // Only the first record's name is removed. A name that is not listed gives -1, which RemoveRow
    // ignores.
    const int row = m_pModel->FindName((*records)[0].csFileName);
    m_pModel->RemoveRow(row);
    return 0;
}

platform::LRESULT CdlgNavigator::OnFileOperation(platform::Message& msg)
{
    if (!m_worker.id)
        return 0;
    // wParam is forwarded to the worker unchanged.
    return platform::PostThreadMessage(m_worker.id, WM_FILE_OPERATION, msg.wParam, 0, std::move(msg.payload)) ? 1 : 0;
}

// Asks the user for the server's login. The m_askLogin hook, when set, replaces the dialog and
// edits user and password in place. The dialog is pre-filled with the user only. A cancel returns
// 0 with no reply.
platform::LRESULT CdlgNavigator::OnAuthorize(platform::Message& msg)
{
    auto* login = msg.PayloadAs<CFtpLoginPayload>();
    if (!login)
        return 0;
    std::string user = login->m_csUser;
    std::string password = login->m_csPassword;
    bool answered = false;
    SetStatus("The server " + login->m_csHost + " asks for a login");
    if (m_askLogin) {
        answered = m_askLogin(login->m_csHost, user, password);
    } else {
        CAuthorizeDialog dialog(login->m_csHost, user, this);
        answered = dialog.exec() == QDialog::Accepted;
        user = dialog.User();
        password = dialog.Password();
    }
    if (!answered) {
        SetStatus("Login cancelled");
        return 0;
    }
    // The reply carries the host plus the credentials chosen, and the method returns 1.
    msg.reply = std::make_unique<CFtpLoginPayload>(login->m_csHost, user, password);
    SetStatus("Connecting to " + login->m_csHost + "...");
    return 1;
}
