#pragma once
// The "Site Manager" panel: the tree of folders and FTP/FTPS sites on the left, the
// selected site's fields on the right, and Connect, which opens the site in the
// Navigator. The tree and its file live in CsmAddressTree (app/site_tree.h); this panel
// draws it and saves "SM.arch" after every change and when it closes.

#include <QWidget>

#include <functional>
#include <string>

#include "app/site_tree.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class CdlgSiteManager : public QWidget {
public:
    // Opens the site in the Navigator: the address to go to and the pending login.
    using ConnectHandler = std::function<void(const std::string& address, const std::string& user,
                                              const std::string& password)>;
    // The save question: true to keep the edits. The default asks with a message box.
    using SaveQuestion = std::function<bool(const QString& text)>;

    // dataFolder holds "SM.arch" (with a trailing slash).
    explicit CdlgSiteManager(const std::string& dataFolder, QWidget* parent = nullptr);
    ~CdlgSiteManager() override;

    void SetConnectHandler(ConnectHandler handler) { m_connect = std::move(handler); }
    void SetSaveQuestion(SaveQuestion question) { m_askSave = std::move(question); }

    // The commands of the context menus, on the selected item.
    void NewFolder(const QString& name);
    void AddNewSite(const QString& name);
    void DeleteSelected();
    void RenameSelected(const QString& text);
    void ConnectSelected();
    // Copies the boxes into the selected site and saves, without asking.
    void SaveEdits();
    void Select(CsmAddressTree::ItemId item);

    CsmAddressTree& Tree() { return m_tree; }
    CsmAddressTree::ItemId Selected() const { return m_current; }
    QTreeWidget* TreeView() const { return m_view; }
    std::string ArchivePath() const { return m_csArchive; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildForm();
    void Rebuild();
    void AddItems(QTreeWidgetItem* parentItem, CsmAddressTree::ItemId parent);
    QTreeWidgetItem* ViewItem(CsmAddressTree::ItemId item) const;
    CsmAddressTree::ItemId ItemOf(QTreeWidgetItem* viewItem) const;
    QIcon IconFor(CsmAddressTree::ItemId item) const;
    void OnSelectionChanged();
    void OnItemRenamed(QTreeWidgetItem* viewItem);
    void ShowContextMenu(const QPoint& at);
    void AskToSaveEdits();
    void FillFields();
    void SetFieldsEnabled(bool enabled);
    void Save();
    void MarkModified();
    void StoreFields();
    void UpdateButtons();
    // Where New Site and New Folder put the new item: the folder selected or the site's.
    CsmAddressTree::ItemId TargetFolder() const;

    CsmAddressTree m_tree;
    std::string m_csArchive;
    CsmAddressTree::ItemId m_current = CsmAddressTree::NO_ITEM;
    bool m_bModified = false;
    QPushButton* m_pNewSite = nullptr;
    QPushButton* m_pNewFolder = nullptr;
    QPushButton* m_pConnect = nullptr;
    QPushButton* m_pSave = nullptr;
    QPushButton* m_pDelete = nullptr;
    bool m_bFilling = false;
    ConnectHandler m_connect;
    SaveQuestion m_askSave;

    QTreeWidget* m_view = nullptr;
    QLineEdit* m_name = nullptr;
    QLineEdit* m_address = nullptr;
    QLineEdit* m_port = nullptr;
    QLineEdit* m_user = nullptr;
    QComboBox* m_protocol = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_remotePath = nullptr;
    QLineEdit* m_localPath = nullptr;
    QToolButton* m_localButton = nullptr;
    QPlainTextEdit* m_notes = nullptr;
};
