// The commands on the listed items: copy and paste, delete, download, new folder, copy
// to, drag and drop, and the context menu that offers them.

#include "ui/navigator.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QTreeView>

#include <algorithm>

#include "app/logging.h"
#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "ftp/ftp_client.h"
#include "net/messages.h"
#include "ui/pane_messages.h"
#include "platform/system.h"
#include "app/peer_search.h"
#include "ui/find_result_panel.h"
#include "ui/already_exists_dialog.h"
#include "ui/pane_dialogs.h"


// ---------------------------------------------------------------------------------
// Selection, commands, drag and drop

void CdlgNavigator::SelectRows(const std::vector<int>& rows)
{
    // Works on the details view's selection; rows outside the model are skipped, and each chosen
    // row is selected whole so SelectedRows finds it.
    QItemSelectionModel* selection = m_pDetails->selectionModel();
    selection->clearSelection();
    for (int row : rows)
        if (row >= 0 && row < m_pModel->rowCount())
            selection->select(m_pModel->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

std::vector<int> CdlgNavigator::SelectedRows() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : m_pDetails->selectionModel()->selectedRows())
        rows.push_back(index.row());
    // Ascending order, so the records built from it follow the list order whatever order the rows
    // were clicked in.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The pane's address with the connection login and its window handle: the side that transfers from
// or into this pane use.
CPaneSide CdlgNavigator::Side() const
{
    CPaneSide side;
    side.address = m_address;
    side.csUser = m_csUser;
    side.csPassword = m_csPassword;
    side.hWnd = m_hWnd;
    return side;
}

CTransferRecordArray CdlgNavigator::SelectedRecords() const
{
    CTransferRecordArray records;
    const CPaneSide side = Side();
    for (int row : SelectedRows()) {
        const CPaneItem& item = m_pModel->Row(row);
        // The ".." and "." rows are never sources, nor are rows without FtpAttributes while the
        // pane shows My Computer.
        if (item.csFileName == ".." || item.csFileName == "." || (item.FtpAttributes.empty() && m_address.IsMyComputer()))
            continue;
        records.Add(SourceRecord(item, side));
    }
    return records;
}

std::vector<std::string> CdlgNavigator::DestinationNames() const { return m_pModel->Names(); }

CExistsQuestion CdlgNavigator::ExistsQuestion()
{
    // The question captures this pane. Without a transfers list it answers from the names alone:
    // ASK_NOT_THERE when the record's file name is not listed, else ASK_CANCEL.
    return [this](const std::vector<std::string>& names, const CTransferRecord& record) {
        CMainFrame* frame = m_app.MainFrame();
        CTransfersList* list = frame ? frame->m_pTransfersList.get() : nullptr;
        if (!list)
            return std::find(names.begin(), names.end(), record.csFileName) == names.end() ? ASK_NOT_THERE : ASK_CANCEL;
        // A handler set by the host answers on its own.
        if (list->HasAskIfExistsHandler())
            return list->AskIfExists(names, record);
        // No host answers the question: a plain dialog of the pane does.
        list->SetAskIfExistsHandler([this](const CTransferRecord& asked, const std::string& text, const std::string& title) {
            return AskAlreadyExists(this, asked, text, title);
        });
        const int answer = list->AskIfExists(names, record);
        // The pane's dialog is the handler only for this one question; clearing it leaves the list
        // as it was found.
        list->SetAskIfExistsHandler(nullptr);
        return answer;
    };
}

void CdlgNavigator::CopySelection()
{
    CTransferRecordArray records = SelectedRecords();
    if (records.IsEmpty())
        return;
    // The shared copy list keeps the full records for a paste in any pane; the clipboard gets the
    // same items as mime data.
    CopyList() = records;
    QApplication::clipboard()->setMimeData(ItemsMimeData(records));
}

bool CdlgNavigator::CanPaste() const
{
    // A non-empty copy list makes Paste available whatever the clipboard holds; otherwise at least
    // one local file URL is needed.
    if (!CopyList().IsEmpty())
        return true;
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    if (!mime || !mime->hasUrls())
        return false;
    for (const QUrl& url : mime->urls())
        if (url.isLocalFile())
            return true;
    return false;
}

bool CdlgNavigator::TransfersPanelOpen()
{
    // Without an installed check the panel counts as open; a false answer leaves a hint in the
    // status line and starts nothing.
    if (!m_transfersPanel || m_transfersPanel())
        return true;
    SetStatus("Open the Transfers panel to start transfers");
    return false;
}

void CdlgNavigator::Paste()
{
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    CTransferRecordArray records;
    // URLs from outside win over an older copy list: the copy list is used only when the clipboard
    // has no URLs or holds this program's own mime data.
    if (!CopyList().IsEmpty() && (!mime || !mime->hasUrls() || IsOwnMimeData(mime)))
        records = CopyList();
    else if (mime && mime->hasUrls())
        records = RecordsFromUrls(mime->urls());
    if (records.IsEmpty() || !TransfersPanelOpen())
        return;
    // This pane is the destination, and its listed names feed the already-exists question.
    const int sent = RunDropStep(m_app, records, Side(), DestinationNames(), ExistsQuestion());
    if (sent > 0)
        SetStatus(std::to_string(sent) + (sent == 1 ? " transfer started" : " transfers started"));
}

void CdlgNavigator::DeleteSelection()
{
    CTransferRecordArray records = SelectedRecords();
    // Nothing is asked and nothing sent when there is no selection or no worker running.
    if (records.IsEmpty() || !m_worker.id)
        return;
    const int count = static_cast<int>(records.GetSize());
    bool confirmed = false;
    // An installed confirmation replaces the message box; only Yes in the box confirms.
    if (m_confirmDelete) {
        confirmed = m_confirmDelete(count);
    } else {
        const QString question = count == 1 ? QStringLiteral("Delete \"%1\"?").arg(QString::fromStdString(records[0].csFileName))
                                            : QStringLiteral("Delete these %1 items?").arg(count);
        confirmed = QMessageBox::question(this, QStringLiteral("Delete"), question) == QMessageBox::Yes;
    }
    if (!confirmed)
        return;
    // Each item goes in its own WM_PANE_FILE_OPERATION message with a one-record array; one more
    // message without a payload follows after the last.
    for (CTransferRecord& record : records) {
        // The local client deletes csDownloadTo + name, the FTP client csFolder + name.
        record.csDownloadTo = record.csFolder;
        platform::Message operation;
        operation.message = WM_PANE_FILE_OPERATION;
        auto one = std::make_unique<CTransferRecordArray>();
        one->Add(record);
        operation.payload = std::move(one);
        platform::SendMessage(m_hWnd, operation);
    }
    platform::SendMessage(m_hWnd, WM_PANE_FILE_OPERATION);
}

CTransferRecordArray CdlgNavigator::DownloadSelection()
{
    CTransferRecordArray records = SelectedRecords();
    CTransferRecordArray started;
    if (records.IsEmpty())
        return started;
    CPaneSide destination;
    // Downloads go to the local download folder, created first; its current entries, hidden and
    // system ones included, are the names the exists question checks.
    destination.address = ParsePaneAddress(DownloadFolder());
    platform::MakeFolder(destination.Folder());
    std::vector<std::string> names;
    for (const QString& name : QDir(QString::fromStdString(destination.Folder())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        names.push_back(name.toStdString());
    // started receives the records the step began, which the caller gets back.
    const int sent = RunDropStep(m_app, records, destination, names, ExistsQuestion(), &started);
    if (sent > 0)
        SetStatus(std::to_string(sent) + (sent == 1 ? " download started" : " downloads started"));
    return started;
}

void CdlgNavigator::MakeDirectory(const std::string& name)
{
    // An empty name sends nothing; otherwise the name travels as a TextPayload in WM_PANE_MAKE_DIR
    // sent to this pane's own window.
    if (name.empty())
        return;
    platform::Message make;
    make.message = WM_PANE_MAKE_DIR;
    make.payload = std::make_unique<platform::TextPayload>(name);
    if (platform::SendMessage(m_hWnd, make) == 0)
        SetStatus("No connection to make the folder in");
}

void CdlgNavigator::CopySelectionTo(const std::string& destinationText)
{
    CTransferRecordArray records = SelectedRecords();
    if (records.IsEmpty())
        return;
    CPaneSide destination;
    // The text is normalised first, so a "/" is appended and a Windows-style local path converted.
    destination.address = ParsePaneAddress(NormaliseTypedAddress(destinationText));
    if (destination.address.IsServer()) {
        // An address without a login on this pane's own server takes the pane's login.
        const bool ownServer = m_address.IsServer() && destination.address.csProtocol == m_address.csProtocol &&
                               destination.Host() == Side().Host() && destination.address.csPort == m_address.csPort;
        // Login order: one written into the destination address, then this pane's login when the
        // destination is its own server (same protocol, host and port) and a user is set, else
        // anonymous.
        if (destination.address.bHasLogin) {
            destination.csUser = destination.address.csUser;
            destination.csPassword = destination.address.csPassword;
        } else if (ownServer && !m_csUser.empty()) {
            destination.csUser = m_csUser;
            destination.csPassword = m_csPassword;
        } else {
            destination.csUser = "anonymous";
            destination.csPassword = FTP_ANONYMOUS_PASSWORD;
        }
    } else {
        // A local destination folder is created before the transfers are started.
        platform::MakeFolder(destination.Folder());
    }
    // No names of the destination are known here, so the exists question gets an empty list.
    const int sent = RunDropStep(m_app, records, destination, {}, ExistsQuestion());
    if (sent > 0)
        SetStatus(std::to_string(sent) + (sent == 1 ? " transfer started" : " transfers started"));
}

QMimeData* CdlgNavigator::StartDragData()
{
    CTransferRecordArray records = SelectedRecords();
    if (records.IsEmpty())
        return nullptr;
    // The drag list keeps the full records for a drop on a pane of this program, where
    // DropMimeData prefers them to the URLs.
    DragList() = records;
    return ItemsMimeData(records);
}

int CdlgNavigator::DropMimeData(const QMimeData* mime)
{
    if (!mime)
        return 0;
    // Search result data is recognised first and never treated as files.
    if (mime->hasFormat(QString::fromLatin1(CdlgFindResult::RESULTS_MIME_TYPE)))
        return DropPeerResults(mime);
    CTransferRecordArray records;
    // The drag list is used only for this program's own mime data; anything else must carry URLs.
    if (IsOwnMimeData(mime) && !DragList().IsEmpty())
        records = DragList();
    else if (mime->hasUrls())
        records = RecordsFromUrls(mime->urls());
    if (records.IsEmpty())
        return 0;
    if (!TransfersPanelOpen())
        return 0;
    // My Computer lists no folder of its own to drop into; this check comes after the Transfers
    // panel one.
    if (m_address.IsMyComputer()) {
        SetStatus("Open a folder to drop into");
        return 0;
    }
    const int sent = RunDropStep(m_app, records, Side(), DestinationNames(), ExistsQuestion());
    // The drag list is emptied after each drop, even when nothing started, so a later drop of own
    // mime data falls back to its URLs.
    DragList().RemoveAll();
    if (sent > 0)
        SetStatus(std::to_string(sent) + (sent == 1 ? " transfer started" : " transfers started"));
    return sent;
}

int CdlgNavigator::DropPeerResults(const QMimeData* mime)
{
    CMainFrame* frame = m_app.MainFrame();
    if (!frame || !frame->m_pPeerSearch)
        return 0;
    // Only a listed local folder takes search results; My Computer and server addresses are
    // refused with a hint.
    if (m_address.IsMyComputer() || m_address.IsServer()) {
        SetStatus("Search results are downloaded into a local folder: open one to drop into");
        return 0;
    }
    if (!TransfersPanelOpen())
        return 0;
    const int sent = CdlgFindResult::DownloadDroppedResults(*frame->m_pPeerSearch, mime, Side().Folder());
    if (sent > 0)
        SetStatus(std::to_string(sent) + (sent == 1 ? " download started" : " downloads started"));
    else
        SetStatus("The dropped results belong to a search that is no longer shown");
    return sent;
}

QMenu* CdlgNavigator::CreateContextMenu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("NavigatorMenu"));
    // Download, Copy, Delete and Copy to appear only with a selection, Download as the default
    // action; Paste is always shown but enabled only when CanPaste is true.
    const bool selected = !SelectedRows().empty();
    if (selected) {
        QAction* download = menu->addAction(QStringLiteral("Download"), this, [this] { DownloadSelection(); });
        menu->setDefaultAction(download);
        menu->addAction(QStringLiteral("Copy"), this, [this] { CopySelection(); });
    }
    QAction* paste = menu->addAction(QStringLiteral("Paste"), this, [this] { Paste(); });
    paste->setObjectName(QStringLiteral("Paste"));
    paste->setEnabled(CanPaste());
    if (selected) {
        menu->addAction(QStringLiteral("Delete"), this, [this] { DeleteSelection(); });
        menu->addAction(QStringLiteral("Copy to..."), this, [this] {
            CCopyToDialog dialog(DownloadFolder(), this);
            if (dialog.exec() == QDialog::Accepted)
                CopySelectionTo(dialog.Destination());
        });
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("Refresh"), this, [this] { Refresh(); });

    QMenu* views = menu->addMenu(QStringLiteral("View"));
    // The action groups make the View and Sorting checks exclusive; each group is owned by its
    // submenu and goes with it.
    auto* viewGroup = new QActionGroup(views);
    const std::pair<const char*, EView> VIEWS[] = {{"Large Icons", EView::LargeIcons}, {"Small Icons", EView::SmallIcons},
                                                   {"List", EView::List}, {"Details", EView::Details}};
    for (const auto& [name, view] : VIEWS) {
        // The init-capture copies the view into each lambda, since a structured binding cannot be
        // captured by name before C++20.
        QAction* action = views->addAction(QString::fromLatin1(name), this, [this, view = view] { SetView(view); });
        action->setCheckable(true);
        action->setChecked(m_view == view);
        viewGroup->addAction(action);
    }

    QMenu* sorting = menu->addMenu(QStringLiteral("Sorting"));
    auto* sortGroup = new QActionGroup(sorting);
    const std::pair<const char*, EPaneSortKey> SORTS[] = {
        {"By Name", EPaneSortKey::Name}, {"By Size", EPaneSortKey::Size}, {"By Date", EPaneSortKey::Date},
        {"By Owner", EPaneSortKey::Owner}, {"By Group", EPaneSortKey::Group},
        {"By Attributes", EPaneSortKey::Attributes}, {"By File Extension", EPaneSortKey::Extension}};
    for (const auto& [name, key] : SORTS) {
        QAction* action = sorting->addAction(QString::fromLatin1(name), this, [this, key = key] { SortBy(key); });
        action->setCheckable(true);
        action->setChecked(m_pModel->SortKey() == key);
        sortGroup->addAction(action);
    }

    QAction* relogin = menu->addAction(QStringLiteral("Relogin As..."), this, [this] { Relogin(); });
    // Relogin is offered only for server addresses.
    relogin->setEnabled(m_address.IsServer());
    QMenu* operations = menu->addMenu(QStringLiteral("Operations"));
    // Transfer and Change Directory are shown but always disabled, with no action connected.
    operations->addAction(QStringLiteral("Transfer"))->setEnabled(false);
    operations->addAction(QStringLiteral("Change Directory"))->setEnabled(false);
    QAction* makeDir = operations->addAction(QStringLiteral("Make Directory"), this, [this] {
        CMakeDirDialog dialog(this);
        if (dialog.exec() == QDialog::Accepted)
            MakeDirectory(dialog.Name());
    });
    // Make Directory needs a running worker and a real folder, not My Computer.
    makeDir->setEnabled(m_worker.id != 0 && !m_address.IsMyComputer());
    return menu;
}

void CdlgNavigator::ShowContextMenu(const QPoint& where)
{
    QMenu* menu = CreateContextMenu();
    // The caller owns the menu from CreateContextMenu; deleting it on close frees it once popup's
    // non-blocking display ends.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(where);
}
