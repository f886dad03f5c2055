/*
 * A browsing pane that lists "My Computer", local folders or a server address in a details tree or
 * an icon list that share one model and one selection. BuildControls makes the widgets and
 * ConnectControls ties buttons, keys and views to the navigation methods. Those keep back and
 * forward stacks of addresses and all end in Navigate, which either relists through the live
 * worker with WM_PANE_REFRESH or posts WM_PANE_RECONNECT to the pane's own registered window. A
 * login rides in the pending user and password fields until a connection takes it. CWriteWatch
 * follows the frame's transfers list and relists the shown folder after transfers complete into
 * it, and SaveState and RestoreState keep address, sort and view between runs.
 */
#include "ui/navigator.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "ftp/ftp_client.h"
#include "net/messages.h"
#include "ui/pane_messages.h"
#include "engine/pane_messages.h"
#include "net/socket_registry.h"
#include "platform/file_system.h"
#include "ui/keyboard_filter.h"
#include "ui/preferences_dialog.h"

namespace {

// Base width in pixels of every details column; the name column gets twice this and the date
// column at least this.
constexpr int COLUMN_WIDTH = 100;

}  // namespace

// Follows the transfers list for transfers that complete into the folder the pane shows.
class CdlgNavigator::CWriteWatch : public CTransfersListObserver {
public:
    // The list is taken once, here; with a null frame or no list nothing is observed and Following
    // stays false.
    CWriteWatch(CdlgNavigator& pane, CMainFrame* frame)
        : m_pane(pane), m_frame(frame), m_list(frame ? frame->m_pTransfersList.get() : nullptr)
    {
        if (m_list)
            m_list->AddObserver(this);
    }
    // Removes itself only while the frame still holds the same list; a list the frame replaced or
    // ended is left alone.
    ~CWriteWatch() override
    {
        if (CTransfersList* list = List())
            list->RemoveObserver(this);
    }
    // The timer is not restarted while it runs, so a burst of completions under the shown folder
    // gives one listing 150 ms after the first of them.
    void OnTransferEvent(const CTransferRecord& record, int event) override
    {
        if (event == TRANSFER_EVENT_COMPLETE && WritesBelow(record, m_pane.m_address) &&
            !m_pane.m_pWriteRefresh->isActive())
            m_pane.m_pWriteRefresh->start();
    }

    // Whether the list followed is the frame's list of now.
    bool Following() const { return m_list && List() == m_list; }

private:
    // The frame ends the list when the program closes; a list it ended is not touched.
    CTransfersList* List() const { return m_frame && m_frame->m_pTransfersList.get() == m_list ? m_list : nullptr; }

    // The pane owns this watch through m_pWriteWatch and destroys it first, so this reference does
    // not outlive the pane.
    CdlgNavigator& m_pane;
    // May be null; List() then always yields nullptr.
    CMainFrame* m_frame;
    // The list seen at construction, compared by pointer with the frame's list of now.
    CTransfersList* m_list;
};

// The window is registered before anything posts to it; the timer exists only after the controls
// are built.
CdlgNavigator::CdlgNavigator(CVexoApp& app, QWidget* parent) : QWidget(parent), m_app(app)
{
    setObjectName(QStringLiteral("Navigator"));
    // This handle is the target of PostToSelf and SendMessage and is unregistered in the
    // destructor.
    m_hWnd = platform::RegisterWindow(this);
    // The keyboard filter finds the pane of the focused widget through this property.
    setProperty("korvaloHwnd", QVariant::fromValue<qulonglong>(m_hWnd));
    BuildControls();
    ConnectControls();
    // One listing for a burst of completed transfers (a folder's files).
    m_pWriteRefresh = new QTimer(this);
    m_pWriteRefresh->setSingleShot(true);
    m_pWriteRefresh->setInterval(150);
    connect(m_pWriteRefresh, &QTimer::timeout, this, [this] {
        // Nothing to relist at "My Computer" or before a first listing.
        if (!m_address.IsMyComputer() && !m_csListedAddress.empty())
            OnRefreshMessage();
    });
    // The pane starts at "My Computer" and shows it in the box before any listing.
    m_address = ParsePaneAddress(PANE_MY_COMPUTER);
    ShowAddress();
    UpdateButtons();
    // The pane lists "My Computer" once it is running, unless its host sent it elsewhere.
    QTimer::singleShot(0, this, [this] {
        // Navigate and RestoreState's server case set m_bNavigated, so a host that places the pane
        // before the event loop runs keeps that place.
        if (!m_bNavigated)
            Navigate(m_address.csAddress);
    });
}

// Both the combo box and its line edit send events here; Enter is consumed so the box does not act
// on it as well.
bool CdlgNavigator::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == m_pAddressBox || watched == m_pAddressBox->lineEdit()) && IsEnterPress(event)) {
        OnGo();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// An empty stored folder falls back to the preferred download folder on each call.
std::string CdlgNavigator::DownloadFolder() const
{
    return m_csDownloadFolder.empty() ? PreferredDownloadFolder().toStdString() : m_csDownloadFolder;
}

// A watch still following the frame's list is kept, so the pane is never registered as an observer
// twice; a stale one is replaced.
void CdlgNavigator::FollowTransfers()
{
    if (!m_pWriteWatch || !m_pWriteWatch->Following())
        m_pWriteWatch = std::make_unique<CWriteWatch>(*this, m_app.MainFrame());
}

// The watch goes first so no transfer event reaches the pane while it is torn down; the worker is
// stopped before the window handle is released.
CdlgNavigator::~CdlgNavigator()
{
    m_pWriteWatch.reset();
    StopWorker();
    platform::UnregisterWindow(m_hWnd);
}

void CdlgNavigator::BuildControls()
{
    // Parented to the pane, so the pane deletes them.
    auto makeButton = [this](const char* name, QStyle::StandardPixmap icon, const char* tip) {
        auto* button = new QToolButton(this);
        button->setObjectName(QString::fromLatin1(name));
        button->setIcon(style()->standardIcon(icon));
        button->setToolTip(QString::fromLatin1(tip));
        button->setAutoRaise(true);
        // Each has a key: Tab goes between the address box and the list only.
        button->setFocusPolicy(Qt::NoFocus);
        return button;
    };
    // The keys in the tips are the shortcuts bound in ConnectControls.
    m_pBack = makeButton("Button_Back", QStyle::SP_ArrowBack, "Back (Alt+Left)");
    m_pForward = makeButton("Button_Forward", QStyle::SP_ArrowForward, "Forward (Alt+Right)");
    m_pUp = makeButton("Button_Up", QStyle::SP_FileDialogToParent, "Up (Backspace)");
    m_pGo = makeButton("Button_GO", QStyle::SP_CommandLink, "Go (Enter)");
    m_pRefresh = makeButton("Button_Refresh", QStyle::SP_BrowserReload, "Refresh (F5)");
    m_pStop = makeButton("Button_Stop", QStyle::SP_BrowserStop, "Stop (Esc)");

    m_pAddressBox = new QComboBox(this);
    m_pAddressBox->setObjectName(QStringLiteral("Address"));
    m_pAddressBox->setEditable(true);
    // Typed text is not added by the box; OnGo adds the address without its login.
    m_pAddressBox->setInsertPolicy(QComboBox::NoInsert);
    m_pAddressBox->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The pane fits narrow bars: the box may shrink to a few characters.
    m_pAddressBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_pAddressBox->setMinimumContentsLength(8);

    m_pStatus = new QLabel(this);
    m_pStatus->setObjectName(QStringLiteral("Status"));
    m_pStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // A drop counts as accepted only when DropMimeData reports more than zero.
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
    // Every column first gets the base width, then the name column is doubled.
    for (int column = 0; column < CNavigatorModel::COLUMN_COUNT; ++column)
        m_pDetails->header()->resizeSection(column, COLUMN_WIDTH);
    m_pDetails->header()->resizeSection(CNavigatorModel::COLUMN_NAME, 2 * COLUMN_WIDTH);
    // A whole date and time, in whatever font the desktop uses.
    const int dateWidth = m_pDetails->fontMetrics().horizontalAdvance(QStringLiteral("00.00.0000 00:00")) + 16;
    m_pDetails->header()->resizeSection(CNavigatorModel::COLUMN_MODIFIED, std::max(COLUMN_WIDTH, dateWidth));

    m_pIcons = new QListView(this);
    m_pIcons->setObjectName(QStringLiteral("IconList"));
    m_pIcons->setModel(m_pModel);
    // Sharing the selection model keeps the selection when SetView switches between the two views.
    m_pIcons->setSelectionModel(m_pDetails->selectionModel());
    m_pIcons->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pIcons->setDragDropMode(QAbstractItemView::DragDrop);
    m_pIcons->setDefaultDropAction(Qt::CopyAction);
    m_pIcons->setContextMenuPolicy(Qt::CustomContextMenu);
    m_pIcons->setUniformItemSizes(true);
    m_pIcons->setResizeMode(QListView::Adjust);

    // The details tree and the icon list stack on top of each other; SetView picks which one
    // shows.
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
    // With the buttons unfocusable, Tab cycles only between the box and the details list.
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
    // Return and keypad Enter go. The combo box holds the focus and does not hand these
    // keys to its line edit, so both are watched; a key taken at either never reaches the other.
    m_pAddressBox->installEventFilter(this);
    m_pAddressBox->lineEdit()->installEventFilter(this);
    // Both views act alike on a double click and a context menu; an invalid index, such as empty
    // space, opens nothing.
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_pDetails), static_cast<QAbstractItemView*>(m_pIcons)}) {
        connect(view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
            if (index.isValid())
                OpenItem(index.row());
        });
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& where) {
            ShowContextMenu(view->viewport()->mapToGlobal(where));
        });
    }
    // KEYS maps a column index to its sort key, so column 3 sorts by owner; an index outside the
    // six columns is ignored.
    connect(m_pDetails->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        static const EPaneSortKey KEYS[CNavigatorModel::COLUMN_COUNT] = {
            EPaneSortKey::Name, EPaneSortKey::Size, EPaneSortKey::Date,
            EPaneSortKey::Owner, EPaneSortKey::Group, EPaneSortKey::Attributes};
        if (column >= 0 && column < CNavigatorModel::COLUMN_COUNT)
            SortBy(KEYS[column]);
    });

    // Active while the focus is anywhere in the pane, the address box included.
    auto shortcut = [this](const QKeySequence& keys, auto action) {
        auto* key = new QShortcut(keys, this);
        key->setContext(Qt::WidgetWithChildrenShortcut);
        connect(key, &QShortcut::activated, this, action);
    };
    shortcut(QKeySequence(Qt::ALT | Qt::Key_Left), [this] { Back(); });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_Right), [this] { Forward(); });
    shortcut(QKeySequence(Qt::ALT | Qt::Key_Up), [this] { Up(); });
    // F5 goes through ScheduleRefresh, while the Refresh button calls Refresh directly.
    shortcut(QKeySequence(Qt::Key_F5), [this] { ScheduleRefresh(); });
    shortcut(QKeySequence(Qt::Key_Escape), [this] { Stop(); });
    // Keys of the list only: in the address box they edit text.
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_pDetails), static_cast<QAbstractItemView*>(m_pIcons)}) {
        // WidgetShortcut fires only while this view itself has the focus.
        auto listKey = [this, view](const QKeySequence& keys, auto action) {
            auto* key = new QShortcut(keys, view);
            key->setContext(Qt::WidgetShortcut);
            connect(key, &QShortcut::activated, this, action);
        };
        listKey(QKeySequence(Qt::Key_Delete), [this] { DeleteSelection(); });
        listKey(QKeySequence(Qt::Key_Backspace), [this] { Up(); });
        // Return opens the current row, not the whole selection.
        listKey(QKeySequence(Qt::Key_Return), [this, view] {
            if (view->currentIndex().isValid())
                OpenItem(view->currentIndex().row());
        });
        listKey(QKeySequence(Qt::CTRL | Qt::Key_C), [this] { CopySelection(); });
        listKey(QKeySequence(Qt::CTRL | Qt::Key_V), [this] { Paste(); });
    }
}


// ---------------------------------------------------------------------------------
// Navigation

std::string CdlgNavigator::AddressBoxText() const { return m_pAddressBox->currentText().toStdString(); }

std::string CdlgNavigator::StatusText() const { return m_pStatus->text().toStdString(); }

void CdlgNavigator::SetStatus(const std::string& text) { m_pStatus->setText(QString::fromStdString(text)); }

void CdlgNavigator::ShowAddress() { m_pAddressBox->setEditText(QString::fromStdString(m_address.csAddress)); }

// A login in the text moves into the pending fields; text without one leaves the pending login as
// it was.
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

// Stop is enabled while any worker id is set, even one already asked to stop.
void CdlgNavigator::UpdateButtons()
{
    m_pBack->setEnabled(!m_aBack.empty());
    m_pForward->setEnabled(!m_aForward.empty());
    m_pStop->setEnabled(m_worker.id != 0);
}

// Example: the list has focus, a folder is opened and the list disabled; the flag is set, and the
// next enable gives the focus back to the shown view.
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

// Queued, so the message is handled after the current call returns.
void CdlgNavigator::PostToSelf(std::uint32_t message, platform::WPARAM wParam)
{
    platform::PostMessage(m_hWnd, message, wParam);
}

// Acts exactly as typing the text and pressing Enter.
void CdlgNavigator::Go(const std::string& text)
{
    m_pAddressBox->setEditText(QString::fromStdString(text));
    OnGo();
}

// A live worker with other credentials is marked stopped so Navigate does not reuse it; the given
// login then waits in the pending fields for the reconnect.
void CdlgNavigator::ConnectTo(const std::string& address, const std::string& user, const std::string& password)
{
    m_pAddressBox->setEditText(QString::fromStdString(address));
    if (m_worker.id != 0 && (user != m_csUser || password != m_csPassword)) {
        m_dwStoppedWorker = m_worker.id;
        StopWorker();
    }
    m_csPendingUser = user;
    m_csPendingPassword = password;
    Navigate(address);
    UpdateButtons();
}

// The back stack gets the current address before the typed text is checked and loses it again when
// the text is empty; the forward stack is cleared either way.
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
    // Clearing first means only a login written in the typed address reaches the connection;
    // otherwise Navigate falls back to anonymous for a server.
    ResetPendingLogin();
    Navigate(typed);
    UpdateButtons();
}

// The current address goes onto the forward stack and the last back entry becomes the target;
// Forward mirrors this.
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

// Does nothing at "My Computer" or with no address; the climb itself is left to OnUpMessage.
void CdlgNavigator::Up()
{
    if (m_address.csAddress.empty() || m_address.IsMyComputer())
        return;
    m_aForward.clear();
    m_aBack.push_back(m_address.csAddress);
    OnUpMessage();
    UpdateButtons();
}

// The box is reset to the current address first, so text typed but not entered is dropped.
void CdlgNavigator::Refresh()
{
    ShowAddress();
    OnRefreshMessage();
}

// A second request before the queued one runs is dropped, so two F5 events give one listing.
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

// On every refusal the previous address is put back and shown, so a rejected text leaves the pane
// where it was.
void CdlgNavigator::Navigate(const std::string& text)
{
    m_bNavigated = true;
    const CPaneAddress previous = m_address;
    m_csPreviousAddress = previous.csAddress;
    SetAddress(text);
    // Example: an address whose protocol is neither a server one nor FILE ends here with the
    // status line and no listing.
    if (!m_address.IsServer() && m_address.csProtocol != "FILE") {
        SetStatus("There is no client for " + m_address.csProtocol + " addresses");
        m_address = previous;
        ShowAddress();
        return;
    }
    // A local folder must exist and be readable; the status tells a missing folder from a refused
    // one.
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
        // Sent, not posted: the refresh is handled before Navigate returns.
        platform::SendMessage(m_hWnd, WM_PANE_REFRESH);
        return;
    }
    // A server address with no login of any kind connects anonymously.
    if (m_csPendingUser.empty() && m_csPendingPassword.empty() && m_address.IsServer()) {
        m_csPendingUser = "anonymous";
        m_csPendingPassword = FTP_ANONYMOUS_PASSWORD;
    }
    PostToSelf(WM_PANE_RECONNECT, PANE_SELF_POST);
}

// Sockets of the worker thread are shut down before it is asked to stop; the id is not cleared
// here.
void CdlgNavigator::StopWorker()
{
    if (!m_worker.id)
        return;
    ShutdownSocketsOfThread(m_worker.id);
    platform::PostThreadMessage(m_worker.id, WM_STOP_WORKER, 1, 0);
}

// The stopped id makes Navigate open a new worker instead of reusing this one.
void CdlgNavigator::Stop()
{
    if (!m_worker.id)
        return;
    m_dwStoppedWorker = m_worker.id;
    StopWorker();
    SetListEnabled(true);
    SetStatus("Stopped");
}

// Posts the reconnect directly rather than through Navigate, so the anonymous default is not
// applied here.
void CdlgNavigator::Relogin()
{
    m_csUser.clear();
    m_csPassword.clear();
    ResetPendingLogin();
    PostToSelf(WM_PANE_RECONNECT, PANE_SELF_POST);
}

// An item that cannot be opened is selected alone and downloaded, and each started transfer is
// reported to m_onFileOpened when it is set.
void CdlgNavigator::OpenItem(int row)
{
    if (row < 0 || row >= m_pModel->rowCount())
        return;
    const CPaneItem& item = m_pModel->Row(row);
    if (!IsOpenableItem(item)) {
        SelectRows({row});
        for (const CTransferRecord& started : DownloadSelection())
            if (m_onFileOpened)
                m_onFileOpened(started);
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
    // The list stays disabled and the flag marks the change of folder as an opened item for
    // OnCwdFailed, which gets the target.
    m_bOpeningItem = true;
    OnCwdFailed(&target);
}

// The selection is cleared before sorting; the extension key has no column and hides the
// indicator.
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

// Details only switches the stack; the other views reconfigure the shared icon list, with large
// icons in a 96 by 64 grid and the list view flowing top to bottom.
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
// State between runs

void CdlgNavigator::SaveState(QSettings& profile, const QString& group) const
{
    // Written as one group, so each pane keeps its own keys under the name the caller passes.
    profile.beginGroup(group);
    // The pane's addresses never hold a login: nothing secret reaches the profile.
    profile.setValue(QStringLiteral("Address"), QString::fromStdString(m_address.csAddress));
    profile.setValue(QStringLiteral("SortKey"), static_cast<int>(m_pModel->SortKey()));
    profile.setValue(QStringLiteral("SortDescending"), m_pModel->Descending());
    profile.setValue(QStringLiteral("View"), static_cast<int>(m_view));
    profile.endGroup();
}

// Missing keys give no sort key, ascending order and the details view.
void CdlgNavigator::RestoreState(QSettings& profile, const QString& group)
{
    profile.beginGroup(group);
    const std::string address = profile.value(QStringLiteral("Address")).toString().toStdString();
    const int key = profile.value(QStringLiteral("SortKey"), -1).toInt();
    const bool descending = profile.value(QStringLiteral("SortDescending"), false).toBool();
    const int view = profile.value(QStringLiteral("View"), static_cast<int>(EView::Details)).toInt();
    profile.endGroup();

    // A second SortBy with the same key is relied on to turn the direction when the stored one
    // differs.
    if (key >= static_cast<int>(EPaneSortKey::Name) && key <= static_cast<int>(EPaneSortKey::Extension)) {
        const auto sortKey = static_cast<EPaneSortKey>(key);
        if (m_pModel->SortKey() != sortKey)
            SortBy(sortKey);
        if (m_pModel->Descending() != descending)
            SortBy(sortKey);
    }
    // Values outside the EView range are ignored and the current view stays.
    if (view >= static_cast<int>(EView::LargeIcons) && view <= static_cast<int>(EView::Details))
        SetView(static_cast<EView>(view));

    // The default "My Computer" listing from the constructor then runs.
    if (address.empty() || address == PANE_MY_COMPUTER)
        return;
    const CPaneAddress place = ParsePaneAddress(address);
    // The address is shown but no worker is started until the user goes there.
    if (place.IsServer()) {
        // No connection at start: the server is asked only when the user goes there.
        m_bNavigated = true;
        m_address = place;
        ShowAddress();
        SetStatus("Not connected. Go, Enter or Refresh connects to " + place.csAddress);
        UpdateButtons();
        return;
    }
    std::error_code error;
    // The error code form does not throw; a folder gone since the last run is skipped and "My
    // Computer" is listed instead.
    if (place.csProtocol == "FILE" && std::filesystem::is_directory(place.csRemotePath, error))
        Navigate(place.csAddress);
}
