/*
 * Shows the site tree of a CsmAddressTree, loaded from the archive in the data folder, beside a
 * form for the selected site. After each structural change the view is rebuilt from the tree; each
 * view item carries its tree id in ITEM_ROLE, and m_current holds the selected id. Edits in the
 * form set m_bModified, and leaving the site or connecting asks whether to store them. Storing,
 * adding, renaming and deleting each save the archive at once and rebuild the view. The archive is
 * saved once more when the panel is destroyed.
 */
#include "ui/site_manager_panel.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QHBoxLayout>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <QTreeWidget>

namespace {

// Qt::UserRole + 1 holds each view item's tree id. ViewItem and ItemOf convert between view items
// and ids through this role.
constexpr int ITEM_ROLE = Qt::UserRole + 1;
// Names are cut to this many bytes of their UTF-8 form before a rename.
constexpr int MAX_NAME = 259;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

}  // namespace

// The archive path is the data folder with SITE_ARCHIVE_FILE appended directly, so dataFolder must
// end with its separator.
CdlgSiteManager::CdlgSiteManager(const std::string& dataFolder, QWidget* parent)
    : QWidget(parent), m_csArchive(dataFolder + SITE_ARCHIVE_FILE)
{
    setObjectName(QStringLiteral("SiteManager"));
    setWindowTitle(QStringLiteral("Site Manager"));
    // The form is built before the tree loads, and Rebuild then fills the view. The fields start
    // disabled because nothing is selected yet.
    BuildForm();
    m_tree.Load(m_csArchive);
    Rebuild();
    SetFieldsEnabled(false);
    // AskToSaveEdits asks through m_askSave, so replacing it changes how the question is put. This
    // default shows OK/Cancel and answers true for OK.
    m_askSave = [this](const QString& text) {
        return QMessageBox::question(this, QStringLiteral("Korvalo"), text, QMessageBox::Ok | QMessageBox::Cancel) ==
               QMessageBox::Ok;
    };
}

// Expanding or collapsing only updates the tree in memory, so this final save also keeps those
// states.
CdlgSiteManager::~CdlgSiteManager() { Save(); }

void CdlgSiteManager::BuildForm()
{
    auto* splitter = new QSplitter(this);
    auto* treeSide = new QWidget(splitter);
    m_view = new QTreeWidget(treeSide);
    m_view->setObjectName(QStringLiteral("SiteTree"));
    m_view->setHeaderHidden(true);
    // Editing starts with a click on the already selected item or the platform's edit key. The
    // changed text then reaches OnItemRenamed through itemChanged.
    m_view->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    m_view->setRootIsDecorated(true);

    // The commands of the tree's menus as buttons beside it.
    auto* buttons = new QVBoxLayout;
    auto button = [&](const char* text, const char* name, auto action) {
        auto* b = new QPushButton(QString::fromLatin1(text), treeSide);
        b->setObjectName(QString::fromLatin1(name));
        connect(b, &QPushButton::clicked, this, action);
        buttons->addWidget(b);
        return b;
    };
    // A cancelled name dialog adds nothing; an accepted one passes its text on as it is.
    m_pNewSite = button("New &Site", "NewSite", [this] {
        bool ok = false;
        const QString name = QInputDialog::getText(this, QStringLiteral("Create new site"), QStringLiteral("Site Name:"),
                                                   QLineEdit::Normal, {}, &ok);
        if (ok)
            AddNewSite(name);
    });
    m_pNewFolder = button("New &Folder", "NewFolder", [this] {
        bool ok = false;
        const QString name = QInputDialog::getText(this, QStringLiteral("Add new folder"), QStringLiteral("Name of folder"),
                                                   QLineEdit::Normal, {}, &ok);
        if (ok)
            NewFolder(name);
    });
    m_pConnect = button("&Connect", "Connect", [this] { ConnectSelected(); });
    m_pSave = button("Sa&ve", "Save", [this] { SaveEdits(); });
    m_pDelete = button("&Delete", "Delete", [this] { DeleteSelected(); });
    buttons->addStretch(1);
    auto* treeLayout = new QHBoxLayout(treeSide);
    treeLayout->setContentsMargins(0, 0, 0, 0);
    treeLayout->addWidget(m_view, 1);
    treeLayout->addLayout(buttons);

    auto* form = new QWidget(splitter);
    auto* grid = new QGridLayout(form);
    auto edit = [form](const char* name) {
        auto* box = new QLineEdit(form);
        box->setObjectName(QString::fromLatin1(name));
        return box;
    };
    m_name = edit("siteName");
    m_address = edit("address");
    m_port = edit("port");
    // While typing, the validator admits only 0 to 65535.
    m_port->setValidator(new QIntValidator(0, 65535, m_port));
    m_port->setMaximumWidth(70);
    m_user = edit("user");
    m_password = edit("password");
    m_password->setEchoMode(QLineEdit::Password);
    m_remotePath = edit("remotePath");
    m_localPath = edit("localPath");
    m_protocol = new QComboBox(form);
    m_protocol->setObjectName(QStringLiteral("protocol"));
    m_protocol->addItems({QStringLiteral("FTP"), QStringLiteral("FTPS"), QStringLiteral("SFTP")});
    m_localButton = new QToolButton(form);
    m_localButton->setText(QStringLiteral("..."));
    m_notes = new QPlainTextEdit(form);
    m_notes->setObjectName(QStringLiteral("notes"));

    // row++ advances after the last widget of each row, so the notes land on the last row, which
    // gets the vertical stretch below.
    int row = 0;
    auto label = [&](const char* text, QWidget* buddy) {
        auto* l = new QLabel(QString::fromLatin1(text), form);
        l->setBuddy(buddy);
        return l;
    };
    grid->addWidget(label("Site &Name:", m_name), row, 0);
    grid->addWidget(m_name, row++, 1, 1, 3);
    grid->addWidget(label("IP &Address:", m_address), row, 0);
    grid->addWidget(m_address, row, 1);
    grid->addWidget(label("P&ort:", m_port), row, 2);
    grid->addWidget(m_port, row++, 3);
    grid->addWidget(label("&User name:", m_user), row, 0);
    grid->addWidget(m_user, row, 1);
    grid->addWidget(label("P&rotocol:", m_protocol), row, 2);
    grid->addWidget(m_protocol, row++, 3);
    grid->addWidget(label("&Password:", m_password), row, 0);
    grid->addWidget(m_password, row++, 1);
    grid->addWidget(label("R&emote Path:", m_remotePath), row, 0);
    grid->addWidget(m_remotePath, row++, 1, 1, 3);
    grid->addWidget(label("&Local Path:", m_localPath), row, 0);
    grid->addWidget(m_localPath, row, 1, 1, 2);
    grid->addWidget(m_localButton, row++, 3);
    grid->addWidget(label("No&tes:", m_notes), row, 0, Qt::AlignTop);
    grid->addWidget(m_notes, row++, 1, 1, 3);
    grid->setColumnStretch(1, 1);
    // After the final increment, row - 1 is the notes row.
    grid->setRowStretch(row - 1, 1);

    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 2);
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(splitter, 0, 0);

    // textEdited fires only when the user types, not on the setText calls in FillFields. The notes
    // and protocol signals below do fire on programmatic changes, and m_bFilling screens those out
    // in MarkModified.
    for (QLineEdit* box : {m_name, m_address, m_port, m_user, m_password, m_remotePath, m_localPath})
        connect(box, &QLineEdit::textEdited, this, [this] { MarkModified(); });
    connect(m_notes, &QPlainTextEdit::textChanged, this, [this] { MarkModified(); });
    connect(m_protocol, &QComboBox::currentIndexChanged, this, [this] { MarkModified(); });
    // A protocol the user picks brings its default port along (22 for SFTP, 21 for FTP).
    connect(m_protocol, &QComboBox::activated, this, [this] {
        // activated comes only from a user's pick, unlike currentIndexChanged, so FillFields
        // setting a stored protocol leaves the stored port alone. The box's current port goes to
        // SitePortForProtocol as well.
        const std::uint32_t port = SitePortForProtocol(S(m_protocol->currentText()), m_port->text().toUInt());
        m_port->setText(QString::number(port));
    });
    connect(m_view, &QTreeWidget::itemSelectionChanged, this, [this] { OnSelectionChanged(); });
    connect(m_view, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int) { OnItemRenamed(item); });
    connect(m_view, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& at) { ShowContextMenu(at); });
    // Records the state in the tree and swaps the folder image. Nothing is saved until the next
    // save or destruction.
    connect(m_view, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        m_tree.SetExpanded(ItemOf(item), true);
        item->setIcon(0, IconFor(ItemOf(item)));
    });
    connect(m_view, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* item) {
        m_tree.SetExpanded(ItemOf(item), false);
        item->setIcon(0, IconFor(ItemOf(item)));
    });
    // Double-clicking a site connects through the same path as the Connect button, using
    // m_current, which the click has already updated.
    connect(m_view, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        if (m_tree.IsSite(ItemOf(item)))
            ConnectSelected();
    });
}

// Maps the tree's image number to a standard style icon. The site and open-folder images have
// their own icons; values above the site image are category folders; anything else is a closed
// folder.
QIcon CdlgSiteManager::IconFor(CsmAddressTree::ItemId item) const
{
    const int image = m_tree.Image(item);
    if (image == CsmAddressTree::IMAGE_SITE)
        return style()->standardIcon(QStyle::SP_DriveNetIcon);
    if (image == CsmAddressTree::IMAGE_OPEN_FOLDER)
        return style()->standardIcon(QStyle::SP_DirOpenIcon);
    if (image > CsmAddressTree::IMAGE_SITE)
        return style()->standardIcon(QStyle::SP_DirLinkIcon);   // a category folder
    return style()->standardIcon(QStyle::SP_DirClosedIcon);
}

// Refills the whole view from the tree with signals blocked. Clearing and refilling therefore
// neither changes m_current through itemSelectionChanged nor reaches OnItemRenamed. Afterwards
// m_current is reselected with its ancestors expanded.
void CdlgSiteManager::Rebuild()
{
    const QSignalBlocker block(m_view);
    m_view->clear();
    // Top-level items get no editable flag, so roots cannot be renamed in place, unlike the
    // children AddItems adds.
    for (CsmAddressTree::ItemId root : m_tree.Roots()) {
        auto* item = new QTreeWidgetItem(m_view);
        item->setText(0, Q(m_tree.Text(root)));
        item->setData(0, ITEM_ROLE, root);
        item->setIcon(0, IconFor(root));
        AddItems(item, root);
    }
    // After DeleteSelected, m_current is NO_ITEM, so nothing is selected here.
    if (QTreeWidgetItem* current = ViewItem(m_current)) {
        for (QTreeWidgetItem* up = current->parent(); up; up = up->parent())
            up->setExpanded(true);
        m_view->setCurrentItem(current);
    }
    // Folders opened on the way show the open image.
    for (QTreeWidgetItemIterator it(m_view); *it; ++it) {
        const CsmAddressTree::ItemId item = ItemOf(*it);
        // Signals are still blocked, so expanding ancestors above did not record those openings
        // through itemExpanded. This loop copies each folder's state back into the tree so its
        // image matches.
        if (!m_tree.IsSite(item) && (*it)->childCount() > 0) {
            m_tree.SetExpanded(item, (*it)->isExpanded());
            (*it)->setIcon(0, IconFor(item));
        }
    }
}

void CdlgSiteManager::AddItems(QTreeWidgetItem* parentItem, CsmAddressTree::ItemId parent)
{
    for (CsmAddressTree::ItemId child : m_tree.Children(parent)) {
        auto* item = new QTreeWidgetItem(parentItem);
        item->setText(0, Q(m_tree.Text(child)));
        item->setData(0, ITEM_ROLE, child);
        item->setIcon(0, IconFor(child));
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        AddItems(item, child);
        // Folders the tree stores as open are expanded again after their children are added.
        if (m_tree.Image(child) == CsmAddressTree::IMAGE_OPEN_FOLDER)
            item->setExpanded(true);
    }
}

// A linear search through every view item. NO_ITEM returns null at once.
QTreeWidgetItem* CdlgSiteManager::ViewItem(CsmAddressTree::ItemId item) const
{
    if (item == CsmAddressTree::NO_ITEM)
        return nullptr;
    QTreeWidgetItemIterator it(m_view);
    for (; *it; ++it)
        if ((*it)->data(0, ITEM_ROLE).toInt() == item)
            return *it;
    return nullptr;
}

CsmAddressTree::ItemId CdlgSiteManager::ItemOf(QTreeWidgetItem* viewItem) const
{
    // A null item maps to NO_ITEM, which the rest of the panel treats as no selection.
    return viewItem ? viewItem->data(0, ITEM_ROLE).toInt() : CsmAddressTree::NO_ITEM;
}

// Expands each ancestor so the item is visible; an id not in the view is ignored. setCurrentItem
// is not blocked here, so itemSelectionChanged runs OnSelectionChanged.
void CdlgSiteManager::Select(CsmAddressTree::ItemId item)
{
    if (QTreeWidgetItem* viewItem = ViewItem(item)) {
        for (QTreeWidgetItem* up = viewItem->parent(); up; up = up->parent())
            up->setExpanded(true);
        m_view->setCurrentItem(viewItem);
    }
}

void CdlgSiteManager::MarkModified()
{
    // Changes made while FillFields loads a site, or while a folder is selected, do not count as
    // edits. The buttons are refreshed either way.
    if (!m_bFilling && m_tree.IsSite(m_current))
        m_bModified = true;
    UpdateButtons();
}

void CdlgSiteManager::UpdateButtons()
{
    if (!m_pSave)
        return;
    // New Site and New Folder need any existing item as an anchor, Connect needs a site, Save
    // needs a site with unsaved edits, and roots cannot be deleted.
    const bool site = m_tree.IsSite(m_current);
    const bool exists = m_tree.Exists(m_current);
    m_pNewSite->setEnabled(exists);
    m_pNewFolder->setEnabled(exists);
    m_pConnect->setEnabled(site);
    m_pSave->setEnabled(site && m_bModified);
    m_pDelete->setEnabled(exists && !m_tree.IsRoot(m_current));
}

// Returns a site's parent folder, or the selected folder itself. It returns NO_ITEM when nothing
// valid is selected, which makes the add commands do nothing.
CsmAddressTree::ItemId CdlgSiteManager::TargetFolder() const
{
    if (!m_tree.Exists(m_current))
        return CsmAddressTree::NO_ITEM;
    return m_tree.IsSite(m_current) ? m_tree.Parent(m_current) : m_current;
}

void CdlgSiteManager::AskToSaveEdits()
{
    // m_bModified is cleared before asking, so Cancel, or having no m_askSave, drops the edits
    // instead of asking again.
    if (!m_bModified || !m_tree.Exists(m_current))
        return;
    m_bModified = false;
    UpdateButtons();
    // "Save changes to", a blank and the name.
    if (!m_askSave || !m_askSave(QStringLiteral("Save changes to %1?").arg(Q(m_tree.Record(m_current).m_csName))))
        return;
    // StoreFields writes into m_current, so callers run this while m_current is still the site the
    // edits belong to.
    StoreFields();
}

// Keeps the site's id because StoreFields rebuilds the view, and then selects the site again.
void CdlgSiteManager::SaveEdits()
{
    if (!m_tree.IsSite(m_current))
        return;
    const CsmAddressTree::ItemId site = m_current;
    m_bModified = false;
    StoreFields();
    Select(site);
    UpdateButtons();
}

void CdlgSiteManager::StoreFields()
{
    // Copies every field into m_current's record. An empty port box stores 0, since toUInt gives 0
    // for empty text.
    CSiteRecord& site = m_tree.Record(m_current);
    const std::string name = S(m_name->text());
    site.m_dwPort = m_port->text().toUInt();
    site.m_csAddress = S(m_address->text());
    site.m_csLocalPath = S(m_localPath->text());
    site.m_csPassword = S(m_password->text());
    site.m_csRemotePath = S(m_remotePath->text());
    site.m_csUser = S(m_user->text());
    site.m_csNotes = S(m_notes->toPlainText());
    site.m_csProtocol = S(m_protocol->currentText());
    const CsmAddressTree::ItemId item = m_current;
    // An empty name keeps the old one. A different name is cut to MAX_NAME and applied through the
    // tree.
    if (!name.empty() && name != m_tree.Text(item))
        m_tree.Rename(item, name.substr(0, MAX_NAME));
    // The archive is saved and the view rebuilt at once, so a stored form never lives only in
    // memory.
    Save();
    Rebuild();
}

// Runs on each selection change, including those made by Select. An unchanged id returns early,
// which ends the nested call Select causes.
void CdlgSiteManager::OnSelectionChanged()
{
    const CsmAddressTree::ItemId next = ItemOf(m_view->currentItem());
    if (next == m_current)
        return;
    const CsmAddressTree::ItemId leaving = m_current;
    // The edits belong to the site being left, and AskToSaveEdits runs while m_current is still
    // that site.
    if (m_bModified) {
        AskToSaveEdits();
        // Saving may have rebuilt the view: select what the user chose.
        if (leaving != next && ItemOf(m_view->currentItem()) != next) {
            // m_current is set before Select, so the nested OnSelectionChanged sees no change and
            // returns.
            m_current = next;
            Select(next);
        }
    }
    m_current = next;
    FillFields();
}

void CdlgSiteManager::FillFields()
{
    // m_bFilling stops the signals from setText, setPlainText and setCurrentText from marking the
    // site modified.
    m_bFilling = true;
    if (m_tree.IsSite(m_current)) {
        const CSiteRecord& site = m_tree.Record(m_current);
        SetFieldsEnabled(true);
        m_name->setText(Q(site.m_csName));
        m_address->setText(Q(site.m_csAddress));
        m_port->setText(QString::number(site.m_dwPort));
        m_user->setText(Q(site.m_csUser));
        m_password->setText(Q(site.m_csPassword));
        m_remotePath->setText(Q(site.m_csRemotePath));
        m_localPath->setText(Q(site.m_csLocalPath));
        m_notes->setPlainText(Q(site.m_csNotes));
        // When SiteProtocolChoice maps the stored protocol to no entry, the combo box keeps its
        // previous choice.
        const std::string choice = SiteProtocolChoice(site.m_csProtocol);
        if (!choice.empty())
            m_protocol->setCurrentText(Q(choice));
    } else {
        for (QLineEdit* box : {m_name, m_address, m_port, m_user, m_password, m_remotePath, m_localPath})
            box->clear();
        m_notes->clear();
        SetFieldsEnabled(false);
    }
    m_bFilling = false;
    // Cleared after filling, so a freshly loaded site always starts unmodified.
    m_bModified = false;
    UpdateButtons();
}

void CdlgSiteManager::SetFieldsEnabled(bool enabled)
{
    // The protocol box and the "..." button are included, so no part of the form can be used while
    // a folder or nothing is selected.
    for (QWidget* w : std::initializer_list<QWidget*>{m_name, m_address, m_port, m_user, m_password, m_remotePath,
                                                      m_localPath, m_notes, m_protocol, m_localButton})
        w->setEnabled(enabled);
}

void CdlgSiteManager::Save() { m_tree.Save(m_csArchive); }

void CdlgSiteManager::NewFolder(const QString& name)
{
    // With a site selected, the new item goes beside it.
    const CsmAddressTree::ItemId parent = TargetFolder();
    if (parent == CsmAddressTree::NO_ITEM)
        return;
    // The new folder's id is kept to select it after Rebuild. Its parent is marked expanded so the
    // folder shows.
    const CsmAddressTree::ItemId folder = m_tree.AddFolder(parent, S(name));
    m_tree.SetExpanded(parent, true);
    Save();
    Rebuild();
    Select(folder);
}

void CdlgSiteManager::AddNewSite(const QString& name)
{
    // With a site selected, the new item goes beside it.
    const CsmAddressTree::ItemId parent = TargetFolder();
    if (parent == CsmAddressTree::NO_ITEM)
        return;
    // As in NewFolder: the parent is opened, the archive saved, the view rebuilt, and the new site
    // selected.
    const CsmAddressTree::ItemId site = m_tree.AddSite(parent, S(name));
    m_tree.SetExpanded(parent, true);
    Save();
    Rebuild();
    Select(site);
}

void CdlgSiteManager::DeleteSelected()
{
    if (!m_tree.Exists(m_current) || m_tree.IsRoot(m_current))
        return;
    // The parent is kept to select after deletion. m_current becomes NO_ITEM before Rebuild
    // because the deleted id no longer exists.
    const CsmAddressTree::ItemId parent = m_tree.Parent(m_current);
    // Pending edits of the deleted item are dropped without a question.
    m_bModified = false;
    m_tree.Delete(m_current);
    m_current = CsmAddressTree::NO_ITEM;
    Save();
    Rebuild();
    Select(parent);
}

void CdlgSiteManager::RenameSelected(const QString& text)
{
    // When the tree refuses the rename, the view is still rebuilt, which puts the old text back
    // into the edited item.
    if (!m_tree.Rename(m_current, S(text).substr(0, MAX_NAME))) {
        Rebuild();
        return;
    }
    // A site renamed in the tree view has its name box follow, unless the box is empty. m_bFilling
    // keeps that from counting as an edit.
    if (m_tree.IsSite(m_current) && !m_name->text().isEmpty() && m_name->text() != text) {
        m_bFilling = true;
        m_name->setText(text);
        m_bFilling = false;
    }
    Save();
    Rebuild();
}

void CdlgSiteManager::OnItemRenamed(QTreeWidgetItem* viewItem)
{
    const CsmAddressTree::ItemId item = ItemOf(viewItem);
    // Text that already equals the tree's name needs nothing.
    if (item == CsmAddressTree::NO_ITEM || viewItem->text(0) == Q(m_tree.Text(item)))
        return;
    const QString text = viewItem->text(0);
    // Deferred: the view is still inside its editor when it reports the change.
    QMetaObject::invokeMethod(this, [this, item, text] {
        // The rename acts on m_current, so it is pointed at the renamed item, whatever is selected
        // by the time this runs.
        m_current = item;
        RenameSelected(text);
    }, Qt::QueuedConnection);
}

void CdlgSiteManager::ConnectSelected()
{
    if (!m_tree.IsSite(m_current))
        return;
    // Pending edits are offered for saving first, because the connection uses the stored record.
    // Nothing connects while m_connect is unset.
    AskToSaveEdits();
    if (!m_connect)
        return;
    const CSiteRecord& site = m_tree.Record(m_current);
    // SiteConnectAddress derives the address from the record; the user name and password are
    // passed separately.
    m_connect(SiteConnectAddress(site), site.m_csUser, site.m_csPassword);
}

void CdlgSiteManager::ShowContextMenu(const QPoint& at)
{
    QTreeWidgetItem* viewItem = m_view->itemAt(at);
    if (!viewItem)
        return;
    // Selecting the item first runs OnSelectionChanged, so the menu's commands act on it through
    // m_current.
    m_view->setCurrentItem(viewItem);
    QMenu menu(this);
    auto disabled = [&menu](const char* text) { menu.addAction(QString::fromLatin1(text))->setEnabled(false); };
    if (m_tree.IsSite(m_current)) {
        menu.addAction(QStringLiteral("Connect"), this, [this] { ConnectSelected(); });
        menu.addSeparator();
        menu.addAction(QStringLiteral("Rename"), this, [this, viewItem] { m_view->editItem(viewItem); });
        menu.addAction(QStringLiteral("Delete"), this, [this] { DeleteSelected(); });
        menu.addSeparator();
        disabled("Cut");
        disabled("Copy");
    } else {
        menu.addAction(QStringLiteral("New folder"), this, [this] {
            bool ok = false;
            const QString name = QInputDialog::getText(this, QStringLiteral("Add new folder"),
                                                       QStringLiteral("Name of folder"), QLineEdit::Normal, {}, &ok);
            if (ok)
                NewFolder(name);
        });
        menu.addAction(QStringLiteral("Add new site"), this, [this] {
            bool ok = false;
            const QString name = QInputDialog::getText(this, QStringLiteral("Create new site"),
                                                       QStringLiteral("Site Name:"), QLineEdit::Normal, {}, &ok);
            if (ok)
                AddNewSite(name);
        });
        menu.addSeparator();
        disabled("Cut");
        disabled("Copy");
        disabled("Paste");
        menu.addSeparator();
        QAction* remove = menu.addAction(QStringLiteral("Delete"), this, [this] { DeleteSelected(); });
        QAction* rename = menu.addAction(QStringLiteral("Rename"), this, [this, viewItem] { m_view->editItem(viewItem); });
        // Roots cannot be deleted or renamed, matching the Delete button and the missing editable
        // flag on roots.
        remove->setEnabled(!m_tree.IsRoot(m_current));
        rename->setEnabled(!m_tree.IsRoot(m_current));
    }
    // customContextMenuRequested gives the point in viewport coordinates, so it is mapped to the
    // screen from the viewport.
    menu.exec(m_view->viewport()->mapToGlobal(at));
}

void CdlgSiteManager::keyPressEvent(QKeyEvent* event)
{
    // Delete and Enter act only while the tree has focus, so the form's boxes keep their usual
    // keys. All other keys go to QWidget.
    if (event->key() == Qt::Key_Delete && m_view->hasFocus()) {
        DeleteSelected();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_view->hasFocus()) {
        ConnectSelected();
        return;
    }
    QWidget::keyPressEvent(event);
}
