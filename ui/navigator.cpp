#include "ui/navigator.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QShortcut>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

#include "app/logging.h"
#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "ftp/ftp_client.h"
#include "net/messages.h"
#include "net/socket_registry.h"
#include "platform/file_system.h"
#include "platform/system.h"
#include "ui/pane_dialogs.h"

namespace {

constexpr int COLUMN_WIDTH = 100;
// The wParam of a reconnect the pane posts to itself (a worker's has 0).
constexpr platform::WPARAM FROM_PANE = 1;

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

CdlgNavigator::CdlgNavigator(CVexoApp& app, QWidget* parent) : QWidget(parent), m_app(app)
{
    setObjectName(QStringLiteral("Navigator"));
    m_hWnd = platform::RegisterWindow(this);
    // The keyboard filter finds the pane of the focused widget through this property.
    setProperty("korvaloHwnd", QVariant::fromValue<qulonglong>(m_hWnd));
    m_csDownloadFolder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation).toStdString();
    if (m_csDownloadFolder.empty())
        m_csDownloadFolder = QDir::homePath().toStdString();
    BuildControls();
    ConnectControls();
    m_address = ParsePaneAddress(PANE_MY_COMPUTER);
    ShowAddress();
    UpdateButtons();
    // The pane lists "My Computer" once it is running, unless its host sent it elsewhere.
    QTimer::singleShot(0, this, [this] {
        if (!m_bNavigated)
            Navigate(m_address.csAddress);
    });
}

CdlgNavigator::~CdlgNavigator()
{
    StopWorker();
    platform::UnregisterWindow(m_hWnd);
}

void CdlgNavigator::BuildControls()
{
    auto makeButton = [this](const char* name, QStyle::StandardPixmap icon, const char* tip) {
        auto* button = new QToolButton(this);
        button->setObjectName(QString::fromLatin1(name));
        button->setIcon(style()->standardIcon(icon));
        button->setToolTip(QString::fromLatin1(tip));
        button->setAutoRaise(true);
        return button;
    };
    m_pBack = makeButton("Button_Back", QStyle::SP_ArrowBack, "Back (Alt+Left)");
    m_pForward = makeButton("Button_Forward", QStyle::SP_ArrowForward, "Forward (Alt+Right)");
    m_pUp = makeButton("Button_Up", QStyle::SP_FileDialogToParent, "Up (Backspace)");
    m_pGo = makeButton("Button_GO", QStyle::SP_CommandLink, "Go (Enter)");
    m_pRefresh = makeButton("Button_Refresh", QStyle::SP_BrowserReload, "Refresh (F5)");
    m_pStop = makeButton("Button_Stop", QStyle::SP_BrowserStop, "Stop");

    m_pAddressBox = new QComboBox(this);
    m_pAddressBox->setObjectName(QStringLiteral("Address"));
    m_pAddressBox->setEditable(true);
    m_pAddressBox->setInsertPolicy(QComboBox::NoInsert);
    m_pAddressBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_pAddressBox->setMinimumContentsLength(20);

    m_pStatus = new QLabel(this);
    m_pStatus->setObjectName(QStringLiteral("Status"));
    m_pStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);

    m_pModel = new CNavigatorModel(this);
    m_pModel->m_dragSource = [this] { return StartDragData(); };
    m_pModel->m_dropTarget = [this](const QMimeData* mime) { return DropMimeData(mime) > 0; };

    m_pDetails = new QTreeView(this);
    m_pDetails->setObjectName(QStringLiteral("List"));
    m_pDetails->setModel(m_pModel);
    m_pDetails->setRootIsDecorated(false);
    m_pDetails->setItemsExpandable(false);
    m_pDetails->setUniformRowHeights(true);
    m_pDetails->setAllColumnsShowFocus(true);
    m_pDetails->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pDetails->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pDetails->setDragDropMode(QAbstractItemView::DragDrop);
    m_pDetails->setDefaultDropAction(Qt::CopyAction);
    m_pDetails->setContextMenuPolicy(Qt::CustomContextMenu);
    m_pDetails->header()->setStretchLastSection(false);
    m_pDetails->header()->setSectionsClickable(true);
    for (int column = 0; column < CNavigatorModel::COLUMN_COUNT; ++column)
        m_pDetails->header()->resizeSection(column, COLUMN_WIDTH);
    m_pDetails->header()->resizeSection(CNavigatorModel::COLUMN_NAME, 2 * COLUMN_WIDTH);
    // A whole date and time, in whatever font the desktop uses.
    const int dateWidth = m_pDetails->fontMetrics().horizontalAdvance(QStringLiteral("00.00.0000 00:00")) + 16;
    m_pDetails->header()->resizeSection(CNavigatorModel::COLUMN_MODIFIED, std::max(COLUMN_WIDTH, dateWidth));

    m_pIcons = new QListView(this);
    m_pIcons->setObjectName(QStringLiteral("IconList"));
    m_pIcons->setModel(m_pModel);
    m_pIcons->setSelectionModel(m_pDetails->selectionModel());
    m_pIcons->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pIcons->setDragDropMode(QAbstractItemView::DragDrop);
    m_pIcons->setDefaultDropAction(Qt::CopyAction);
    m_pIcons->setContextMenuPolicy(Qt::CustomContextMenu);
    m_pIcons->setUniformItemSizes(true);
    m_pIcons->setResizeMode(QListView::Adjust);

    m_pViews = new QStackedWidget(this);
    m_pViews->addWidget(m_pDetails);
    m_pViews->addWidget(m_pIcons);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(2);
    bar->addWidget(m_pBack);
    bar->addWidget(m_pForward);
    bar->addWidget(m_pUp);
    bar->addWidget(m_pAddressBox, 1);
    bar->addWidget(m_pGo);
    bar->addWidget(m_pRefresh);
    bar->addWidget(m_pStop);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(2);
    layout->addLayout(bar);
    layout->addWidget(m_pStatus);
    layout->addWidget(m_pViews, 1);
    setTabOrder(m_pAddressBox, m_pDetails);
}

void CdlgNavigator::ConnectControls()
{
    connect(m_pBack, &QToolButton::clicked, this, [this] { Back(); });
    connect(m_pForward, &QToolButton::clicked, this, [this] { Forward(); });
    connect(m_pUp, &QToolButton::clicked, this, [this] { Up(); });
    connect(m_pGo, &QToolButton::clicked, this, [this] { OnGo(); });
    connect(m_pRefresh, &QToolButton::clicked, this, [this] { Refresh(); });
    connect(m_pStop, &QToolButton::clicked, this, [this] { Stop(); });
    // Enter is taken here, so the combo box does not pass the same key on a second time.
    m_pAddressBox->lineEdit()->installEventFilter(this);
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_pDetails), static_cast<QAbstractItemView*>(m_pIcons)}) {
        connect(view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
            if (index.isValid())
                OpenItem(index.row());
        });
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& where) {
            ShowContextMenu(view->viewport()->mapToGlobal(where));
        });
    }
    connect(m_pDetails->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        static const EPaneSortKey KEYS[CNavigatorModel::COLUMN_COUNT] = {
            EPaneSortKey::Name, EPaneSortKey::Size, EPaneSortKey::Date,
            EPaneSortKey::Owner, EPaneSortKey::Group, EPaneSortKey::Attributes};
        if (column >= 0 && column < CNavigatorModel::COLUMN_COUNT)
            SortBy(KEYS[column]);
    });

    auto shortcut = [this](const QKeySequence& keys, auto action) {
        auto* key = new QShortcut(keys, this);
        key->setContext(Qt::WidgetWithChildrenShortcut);
        connect(key, &QShortcut::activated, this, action);
    };
    shortcut(QKeySequence(Qt::ALT | Qt::Key_Left), [this] { Back(); });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_Right), [this] { Forward(); });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_Up), [this] { Up(); });
    shortcut(QKeySequence(Qt::Key_F5), [this] { ScheduleRefresh(); });
    // Keys of the list only: in the address box they edit text.
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_pDetails), static_cast<QAbstractItemView*>(m_pIcons)}) {
        auto listKey = [this, view](const QKeySequence& keys, auto action) {
            auto* key = new QShortcut(keys, view);
            key->setContext(Qt::WidgetShortcut);
            connect(key, &QShortcut::activated, this, action);
        };
        listKey(QKeySequence(Qt::Key_Delete), [this] { DeleteSelection(); });
        listKey(QKeySequence(Qt::Key_Backspace), [this] { Up(); });
        listKey(QKeySequence(Qt::Key_Return), [this, view] {
            if (view->currentIndex().isValid())
                OpenItem(view->currentIndex().row());
        });
        listKey(QKeySequence(Qt::CTRL | Qt::Key_C), [this] { CopySelection(); });
        listKey(QKeySequence(Qt::CTRL | Qt::Key_V), [this] { Paste(); });
    }
}


bool CdlgNavigator::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_pAddressBox->lineEdit() && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            OnGo();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------
// Navigation

std::string CdlgNavigator::AddressBoxText() const { return m_pAddressBox->currentText().toStdString(); }

std::string CdlgNavigator::StatusText() const { return m_pStatus->text().toStdString(); }

void CdlgNavigator::SetStatus(const std::string& text) { m_pStatus->setText(QString::fromStdString(text)); }

void CdlgNavigator::ShowAddress() { m_pAddressBox->setEditText(QString::fromStdString(m_address.csAddress)); }

void CdlgNavigator::SetAddress(const std::string& text)
{
    const CPaneAddress parsed = ParsePaneAddress(text);
    if (parsed.bHasLogin) {
        m_csPendingUser = parsed.csUser;
        m_csPendingPassword = parsed.csPassword;
    }
    m_address = parsed;
}

void CdlgNavigator::ResetPendingLogin()
{
    m_csPendingUser.clear();
    m_csPendingPassword.clear();
}

void CdlgNavigator::UpdateButtons()
{
    m_pBack->setEnabled(!m_aBack.empty());
    m_pForward->setEnabled(!m_aForward.empty());
    m_pStop->setEnabled(m_worker.id != 0);
}

void CdlgNavigator::SetListEnabled(bool enabled)
{
    QAbstractItemView* shown = m_view == EView::Details ? static_cast<QAbstractItemView*>(m_pDetails) : m_pIcons;
    // A disabled list loses the keyboard focus: it gets it back with the listing.
    if (!enabled && shown->hasFocus())
        m_bListHadFocus = true;
    m_pDetails->setEnabled(enabled);
    m_pIcons->setEnabled(enabled);
    if (enabled && m_bListHadFocus) {
        m_bListHadFocus = false;
        shown->setFocus();
    }
}

void CdlgNavigator::PostToSelf(std::uint32_t message, platform::WPARAM wParam)
{
    platform::PostMessage(m_hWnd, message, wParam);
}

void CdlgNavigator::Go(const std::string& text)
{
    m_pAddressBox->setEditText(QString::fromStdString(text));
    OnGo();
}

void CdlgNavigator::OnGo()
{
    m_aForward.clear();
    m_aBack.push_back(m_address.csAddress);
    const std::string typed = NormaliseTypedAddress(AddressBoxText());
    if (typed.empty()) {
        m_aBack.pop_back();
        UpdateButtons();
        return;
    }
    // The box's history never keeps a password.
    const std::string shown = ParsePaneAddress(typed).csAddress;
    if (m_pAddressBox->findText(QString::fromStdString(shown)) < 0)
        m_pAddressBox->addItem(QString::fromStdString(shown));
    ResetPendingLogin();
    Navigate(typed);
    UpdateButtons();
}

void CdlgNavigator::Back()
{
    if (m_aBack.empty())
        return;
    m_aForward.push_back(m_address.csAddress);
    const std::string target = m_aBack.back();
    m_aBack.pop_back();
    m_pAddressBox->setEditText(QString::fromStdString(target));
    ResetPendingLogin();
    Navigate(target);
    UpdateButtons();
}

void CdlgNavigator::Forward()
{
    if (m_aForward.empty())
        return;
    m_aBack.push_back(m_address.csAddress);
    const std::string target = m_aForward.back();
    m_aForward.pop_back();
    m_pAddressBox->setEditText(QString::fromStdString(target));
    ResetPendingLogin();
    Navigate(target);
    UpdateButtons();
}

void CdlgNavigator::Up()
{
    if (m_address.csAddress.empty() || m_address.IsMyComputer())
        return;
    m_aForward.clear();
    m_aBack.push_back(m_address.csAddress);
    OnUpMessage();
    UpdateButtons();
}

void CdlgNavigator::Refresh()
{
    ShowAddress();
    OnRefreshMessage();
}

void CdlgNavigator::ScheduleRefresh()
{
    // F5 reaches the pane on both press and release: one listing for both.
    if (m_bRefreshScheduled)
        return;
    m_bRefreshScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_bRefreshScheduled = false;
        Refresh();
    });
}

void CdlgNavigator::Navigate(const std::string& text)
{
    m_bNavigated = true;
    const CPaneAddress previous = m_address;
    m_csPreviousAddress = previous.csAddress;
    SetAddress(text);
    if (m_address.csProtocol != "FTP" && m_address.csProtocol != "FTPS" && m_address.csProtocol != "FILE") {
        SetStatus("There is no client for " + m_address.csProtocol + " addresses");
        m_address = previous;
        ShowAddress();
        return;
    }
    if (m_address.csProtocol == "FILE" && !m_address.IsMyComputer()) {
        const QFileInfo folder(QString::fromStdString(m_address.csRemotePath));
        if (!folder.isDir() || !folder.isReadable()) {
            SetStatus("Cannot open " + m_address.csAddress + (folder.exists() ? ": no permission" : ": no such folder"));
            m_address = previous;
            ShowAddress();
            return;
        }
    }
    ShowAddress();
    SetListEnabled(true);
    // The same server with a live worker only lists again: the worker asks for the path.
    const bool sameServer = m_worker.id != 0 && m_worker.id != m_dwStoppedWorker && m_address.csProtocol == m_workerAddress.csProtocol &&
                            m_address.csHostPart == m_workerAddress.csHostPart &&
                            (!m_address.bHasLogin || (m_address.csUser == m_csUser && m_address.csPassword == m_csPassword));
    if (sameServer) {
        if (m_address.bHasLogin)
            ResetPendingLogin();
        SetStatus("Listing " + m_address.csAddress);
        platform::SendMessage(m_hWnd, WM_PANE_REFRESH);
        return;
    }
    if (m_csPendingUser.empty() && m_csPendingPassword.empty() && m_address.IsServer()) {
        m_csPendingUser = "anonymous";
        m_csPendingPassword = FTP_ANONYMOUS_PASSWORD;
    }
    PostToSelf(WM_PANE_RECONNECT, FROM_PANE);
}

void CdlgNavigator::StopWorker()
{
    if (!m_worker.id)
        return;
    ShutdownSocketsOfThread(m_worker.id);
    platform::PostThreadMessage(m_worker.id, WM_STOP_WORKER, 1, 0);
}

void CdlgNavigator::Stop()
{
    if (!m_worker.id)
        return;
    m_dwStoppedWorker = m_worker.id;
    StopWorker();
    SetListEnabled(true);
    SetStatus("Stopped");
}

void CdlgNavigator::Relogin()
{
    m_csUser.clear();
    m_csPassword.clear();
    ResetPendingLogin();
    PostToSelf(WM_PANE_RECONNECT, FROM_PANE);
}

void CdlgNavigator::OpenItem(int row)
{
    if (row < 0 || row >= m_pModel->rowCount())
        return;
    const CPaneItem& item = m_pModel->Row(row);
    if (!IsOpenableItem(item)) {
        SelectRows({row});
        DownloadSelection();
        return;
    }
    std::string target;
    if (item.csFileName == "..") {
        Up();
        return;
    }
    if (m_address.IsMyComputer())
        target = item.csFileName;
    else
        target = m_address.csAddress + item.csFileName;
    if (target.empty() || target.back() != '/')
        target += '/';
    m_aForward.clear();
    m_aBack.push_back(m_address.csAddress);
    SetListEnabled(false);
    UpdateButtons();
    m_bOpeningItem = true;
    OnCwdFailed(&target);
}

void CdlgNavigator::SortBy(EPaneSortKey key)
{
    m_pDetails->selectionModel()->clearSelection();
    m_pModel->SortBy(key);
    const int column = key == EPaneSortKey::Name ? 0 : key == EPaneSortKey::Size ? 1 : key == EPaneSortKey::Date ? 2
                       : key == EPaneSortKey::Owner ? 3 : key == EPaneSortKey::Group ? 4 : key == EPaneSortKey::Attributes ? 5 : -1;
    m_pDetails->header()->setSortIndicatorShown(column >= 0);
    if (column >= 0)
        m_pDetails->header()->setSortIndicator(column, m_pModel->Descending() ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void CdlgNavigator::SetView(EView view)
{
    m_view = view;
    if (view == EView::Details) {
        m_pViews->setCurrentWidget(m_pDetails);
        return;
    }
    const bool large = view == EView::LargeIcons;
    m_pIcons->setViewMode(large ? QListView::IconMode : QListView::ListMode);
    m_pIcons->setIconSize(large ? QSize(32, 32) : QSize(16, 16));
    m_pIcons->setFlow(view == EView::List ? QListView::TopToBottom : QListView::LeftToRight);
    m_pIcons->setWrapping(true);
    m_pIcons->setGridSize(large ? QSize(96, 64) : QSize());
    m_pIcons->setMovement(QListView::Static);
    m_pIcons->setDragDropMode(QAbstractItemView::DragDrop);
    m_pViews->setCurrentWidget(m_pIcons);
}

// ---------------------------------------------------------------------------------
// Pane messages

platform::LRESULT CdlgNavigator::WindowProc(platform::Message& msg)
{
    switch (msg.message) {
    case WM_PANE_READY:
        return OnReady(msg.lParam);
    case WM_PANE_RECONNECT:
        // A worker the user stopped may still ask to connect again: it is not heard.
        if (msg.wParam != FROM_PANE && m_dwStoppedWorker)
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
        return OnListing(PointerParam<CTransferRecordArray>(msg.wParam), PointerParam<std::string>(msg.lParam));
    case WM_PANE_GET_FOLDER:
        return ReplyText(msg, m_address.csProtocol == "FILE" ? m_address.LocalFolder() : m_address.csAddress);
    case WM_PANE_GET_START_FOLDER:
        return ReplyText(msg, m_address.LocalFolder());
    case WM_PANE_FOLDER:
        if (auto* folder = PointerParam<std::string>(msg.wParam))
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

platform::LRESULT CdlgNavigator::OnReady(platform::LPARAM lParam)
{
    if (lParam == -2)
        m_pModel->Clear();
    if (m_address.csProtocol == "FILE") {
        if (!m_csLocalFolder.empty())
            m_address = ParsePaneAddress(m_csLocalFolder);
    } else {
        m_address = ParsePaneAddress(m_address.csBaseUrl + m_address.csRemotePath);
    }
    m_csListedAddress = m_address.csAddress;
    ShowAddress();
    SetListEnabled(true);
    const int count = m_pModel->FindName("..") >= 0 ? m_pModel->rowCount() - 1 : m_pModel->rowCount();
    SetStatus(m_address.csAddress + "  " + std::to_string(count) + (count == 1 ? " object" : " objects"));
    m_pDetails->viewport()->update();
    UpdateButtons();
    return 0;
}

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
    StopWorker();
    m_worker = {};
    m_pModel->Clear();
    const EWorkerKind kind = m_address.IsServer() ? EWorkerKind::FtpClient : EWorkerKind::FileClient;
    if (m_address.csProtocol != "FILE" && !m_address.IsServer()) {
        SetStatus("There is no client for " + m_address.csProtocol + " addresses");
        UpdateButtons();
        return 0;
    }
    CMainFrame* frame = m_app.MainFrame();
    m_worker = m_app.StartWorker(kind, frame ? frame->m_hWnd : 0);
    m_workerAddress = m_address;
    if (!m_worker.id) {
        SetStatus("The connection could not be started");
        UpdateButtons();
        return 0;
    }
    ++m_nWorkersStarted;
    SetStatus(m_address.IsServer() ? "Connecting to " + m_address.csHostPart + "..." : "Listing " + m_address.csAddress);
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
    m_bOpeningItem = false;
    const std::string failed = m_address.csAddress;
    std::string target = PathOf(address);
    if (!target.empty()) {
        const CPaneAddress given = ParsePaneAddress(target);
        // A server's report names the folder with its plain scheme and without the
        // default port: the pane keeps its own server part.
        if (given.IsServer() && m_address.IsServer())
            target = m_address.csBaseUrl + given.csRemotePath;
        else
            target = given.bHasLogin ? given.csBaseUrl + given.csRemotePath : given.csAddress;
    }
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
    if (!target.empty())
        m_address = ParsePaneAddress(target);
    ShowAddress();
    if (opening)
        SetStatus("Listing " + m_address.csAddress);
    return platform::SendMessage(m_hWnd, WM_PANE_REFRESH);
}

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
    if (m_pStatus->text().isEmpty() || m_pStatus->text().startsWith(QStringLiteral("Connecting")) ||
        m_pStatus->text().startsWith(QStringLiteral("Listing")))
        SetStatus("Disconnected");
    UpdateButtons();
    return 0;
}

platform::LRESULT CdlgNavigator::OnResumeTransfer(platform::Message& msg)
{
    auto* record = msg.PayloadAs<CTransferRecord>();
    if (!record)
        return 0;
    AddTransferLog(*record, "Resume download from explorer box");
    if (!m_worker.id) {
        AddTransferLog(*record, "try update queue");
        PostToSelf(WM_PANE_RECONNECT, FROM_PANE);
        return 1;
    }
    if (m_pModel->FindName(record->csFileName) < 0)
        m_pModel->AddRow(*record);
    AddTransferLog(*record, "try post resume download");
    auto jobs = std::make_unique<CTransferRecordArray>();
    jobs->Add(*record);
    if (!platform::PostThreadMessage(m_worker.id, WM_RESUME_TRANSFER, 0, 0, std::move(jobs)))
        AddTransferLog(*record, "Resume thread not started");
    return 1;
}

platform::LRESULT CdlgNavigator::OnRefreshMessage()
{
    if (m_worker.id && m_worker.id != m_dwStoppedWorker && platform::PostThreadMessage(m_worker.id, WM_REFRESH_LIST))
        return 1;
    ResetPendingLogin();
    if (m_address.IsServer()) {
        m_csPendingUser = m_csUser.empty() ? "anonymous" : m_csUser;
        m_csPendingPassword = m_csUser.empty() ? FTP_ANONYMOUS_PASSWORD : m_csPassword;
    }
    return OnReconnect();
}

platform::LRESULT CdlgNavigator::OnUpMessage()
{
    if (m_worker.id && m_worker.id != m_dwStoppedWorker && platform::PostThreadMessage(m_worker.id, WM_DIR_UP))
        return 1;
    const std::string parent = ParentAddress(m_address, [](const std::string& path) { return IsMountPointPath(path); });
    m_address = ParsePaneAddress(parent);
    ShowAddress();
    return OnRefreshMessage();
}

platform::LRESULT CdlgNavigator::OnListing(const CTransferRecordArray* records, const std::string* path)
{
    if (!records)
        return 0;
    if (path && !path->empty()) {
        m_address.csRemotePath = *path;
        if (m_address.csRemotePath.back() != '/')
            m_address.csRemotePath += '/';
    }
    m_pModel->SetRows(*records);
    ++m_nListingsShown;
    return 0;
}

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
    const int row = m_pModel->FindName((*records)[0].csFileName);
    m_pModel->RemoveRow(row);
    return 0;
}

platform::LRESULT CdlgNavigator::OnFileOperation(platform::Message& msg)
{
    if (!m_worker.id)
        return 0;
    return platform::PostThreadMessage(m_worker.id, WM_FILE_OPERATION, msg.wParam, 0, std::move(msg.payload)) ? 1 : 0;
}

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
    msg.reply = std::make_unique<CFtpLoginPayload>(login->m_csHost, user, password);
    SetStatus("Connecting to " + login->m_csHost + "...");
    return 1;
}

// ---------------------------------------------------------------------------------
// Selection, commands, drag and drop

void CdlgNavigator::SelectRows(const std::vector<int>& rows)
{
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
    std::sort(rows.begin(), rows.end());
    return rows;
}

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
        if (item.csFileName == ".." || item.csFileName == "." || (item.FtpAttributes.empty() && m_address.IsMyComputer()))
            continue;
        records.Add(SourceRecord(item, side));
    }
    return records;
}

std::vector<std::string> CdlgNavigator::DestinationNames() const { return m_pModel->Names(); }

CExistsQuestion CdlgNavigator::ExistsQuestion()
{
    return [this](const std::vector<std::string>& names, const CTransferRecord& record) {
        CMainFrame* frame = m_app.MainFrame();
        CTransfersList* list = frame ? frame->m_pTransfersList.get() : nullptr;
        if (!list)
            return std::find(names.begin(), names.end(), record.csFileName) == names.end() ? ASK_NOT_THERE : ASK_CANCEL;
        if (list->HasAskIfExistsHandler())
            return list->AskIfExists(names, record);
        // No host answers the question: a plain dialog of the pane does.
        list->SetAskIfExistsHandler([this](const CTransferRecord&, const std::string& text, const std::string& title) {
            return AskIfExistsDialog(this, text, title);
        });
        const int answer = list->AskIfExists(names, record);
        list->SetAskIfExistsHandler(nullptr);
        return answer;
    };
}

void CdlgNavigator::CopySelection()
{
    CTransferRecordArray records = SelectedRecords();
    if (records.IsEmpty())
        return;
    CopyList() = records;
    QApplication::clipboard()->setMimeData(ItemsMimeData(records));
}

bool CdlgNavigator::CanPaste() const
{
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

void CdlgNavigator::Paste()
{
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    CTransferRecordArray records;
    if (!CopyList().IsEmpty() && (!mime || !mime->hasUrls() || IsOwnMimeData(mime)))
        records = CopyList();
    else if (mime && mime->hasUrls())
        records = RecordsFromUrls(mime->urls());
    const int sent = RunDropStep(m_app, records, Side(), DestinationNames(), ExistsQuestion());
    if (sent > 0)
        SetStatus(std::to_string(sent) + (sent == 1 ? " transfer started" : " transfers started"));
}

void CdlgNavigator::DeleteSelection()
{
    CTransferRecordArray records = SelectedRecords();
    if (records.IsEmpty() || !m_worker.id)
        return;
    const int count = static_cast<int>(records.GetSize());
    bool confirmed = false;
    if (m_confirmDelete) {
        confirmed = m_confirmDelete(count);
    } else {
        const QString question = count == 1 ? QStringLiteral("Delete \"%1\"?").arg(QString::fromStdString(records[0].csFileName))
                                            : QStringLiteral("Delete these %1 items?").arg(count);
        confirmed = QMessageBox::question(this, QStringLiteral("Delete"), question) == QMessageBox::Yes;
    }
    if (!confirmed)
        return;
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

void CdlgNavigator::DownloadSelection()
{
    CTransferRecordArray records = SelectedRecords();
    if (records.IsEmpty())
        return;
    CPaneSide destination;
    destination.address = ParsePaneAddress(m_csDownloadFolder);
    platform::MakeFolder(destination.Folder());
    std::vector<std::string> names;
    for (const QString& name : QDir(QString::fromStdString(destination.Folder())).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
        names.push_back(name.toStdString());
    const int sent = RunDropStep(m_app, records, destination, names, ExistsQuestion());
    if (sent > 0)
        SetStatus(std::to_string(sent) + (sent == 1 ? " download started" : " downloads started"));
}

void CdlgNavigator::MakeDirectory(const std::string& name)
{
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
    destination.address = ParsePaneAddress(NormaliseTypedAddress(destinationText));
    if (destination.address.IsServer()) {
        destination.csUser = destination.address.bHasLogin ? destination.address.csUser : "anonymous";
        destination.csPassword = destination.address.bHasLogin ? destination.address.csPassword : FTP_ANONYMOUS_PASSWORD;
    } else {
        platform::MakeFolder(destination.Folder());
    }
    const int sent = RunDropStep(m_app, records, destination, {}, ExistsQuestion());
    if (sent > 0)
        SetStatus(std::to_string(sent) + (sent == 1 ? " transfer started" : " transfers started"));
}

QMimeData* CdlgNavigator::StartDragData()
{
    CTransferRecordArray records = SelectedRecords();
    if (records.IsEmpty())
        return nullptr;
    DragList() = records;
    return ItemsMimeData(records);
}

int CdlgNavigator::DropMimeData(const QMimeData* mime)
{
    if (!mime)
        return 0;
    CTransferRecordArray records;
    if (IsOwnMimeData(mime) && !DragList().IsEmpty())
        records = DragList();
    else if (mime->hasUrls())
        records = RecordsFromUrls(mime->urls());
    if (records.IsEmpty())
        return 0;
    if (m_address.IsMyComputer()) {
        SetStatus("Open a folder to drop into");
        return 0;
    }
    const int sent = RunDropStep(m_app, records, Side(), DestinationNames(), ExistsQuestion());
    DragList().RemoveAll();
    if (sent > 0)
        SetStatus(std::to_string(sent) + (sent == 1 ? " transfer started" : " transfers started"));
    return sent;
}

QMenu* CdlgNavigator::CreateContextMenu()
{
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("NavigatorMenu"));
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
            CCopyToDialog dialog(m_csDownloadFolder, this);
            if (dialog.exec() == QDialog::Accepted)
                CopySelectionTo(dialog.Destination());
        });
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("Refresh"), this, [this] { Refresh(); });

    QMenu* views = menu->addMenu(QStringLiteral("View"));
    auto* viewGroup = new QActionGroup(views);
    const std::pair<const char*, EView> VIEWS[] = {{"Large Icons", EView::LargeIcons}, {"Small Icons", EView::SmallIcons},
                                                   {"List", EView::List}, {"Details", EView::Details}};
    for (const auto& [name, view] : VIEWS) {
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
    relogin->setEnabled(m_address.IsServer());
    QMenu* operations = menu->addMenu(QStringLiteral("Operations"));
    operations->addAction(QStringLiteral("Transfer"))->setEnabled(false);
    operations->addAction(QStringLiteral("Change Directory"))->setEnabled(false);
    QAction* makeDir = operations->addAction(QStringLiteral("Make Directory"), this, [this] {
        CMakeDirDialog dialog(this);
        if (dialog.exec() == QDialog::Accepted)
            MakeDirectory(dialog.Name());
    });
    makeDir->setEnabled(m_worker.id != 0 && !m_address.IsMyComputer());
    return menu;
}

void CdlgNavigator::ShowContextMenu(const QPoint& where)
{
    QMenu* menu = CreateContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(where);
}
