#pragma once
// The listing of an explorer pane as a table model: one row per listing entry, the six
// columns Name, Size, Modified, Owner, Group and Attrib, and the pane's sort order.
// Only the rows a view draws are ever formatted, so a listing of 100,000 entries costs
// one copy and one sort.

#include <QAbstractTableModel>
#include <QIcon>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/transfer_record.h"

// What the list keeps of a listing entry: the fields it shows, sorts by and builds
// transfers from. A few texts instead of a whole record keep large listings cheap.
struct CPaneItem {
    CPaneItem() = default;
    CPaneItem(const CTransferRecord& record);   // implicit: a listing entry is an item

    std::string csFileName;
    std::string FtpAttributes;
    std::string csModified;
    std::string m_csOwner;
    std::string m_csGroup;
    std::string csFolder;
    std::string csAddress;
    std::string m_csStatusText;
    std::uint64_t qwFileSize = 0;
    std::int32_t nYar = 0;
    std::int32_t nMonth = 0;
    std::int32_t nDay = 0;
    std::int32_t nHour = 0;
    std::int32_t nMin = 0;
};

// The sort keys of the "Sorting" commands, in the order of their commands.
enum class EPaneSortKey { Name, Size, Date, Owner, Group, Attributes, Extension, Address, Distribution };

// The type key of the "By File Extension" order: ".." for the parent entry, "D." for a
// folder, "L." for a link, the lower-case text from the last "." of a file's name on
// ("." when there is none after its first character), and the name for anything else.
std::string PaneTypeKey(const CPaneItem& item);
// Whether a goes before b: ".." first, then folders and links, then the key (reversed
// when descending).
bool PaneItemLess(const CPaneItem& a, const CPaneItem& b, EPaneSortKey key, bool descending);
// Folder, link, or an entry without attributes (a place of "My Computer").
bool IsOpenableItem(const CPaneItem& item);

class CNavigatorModel : public QAbstractTableModel {
public:
    enum EColumn { COLUMN_NAME, COLUMN_SIZE, COLUMN_MODIFIED, COLUMN_OWNER, COLUMN_GROUP, COLUMN_ATTRIB, COLUMN_COUNT };

    explicit CNavigatorModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    Qt::DropActions supportedDropActions() const override;
    Qt::DropActions supportedDragActions() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

    // The pane decides what a drag of its selection offers and what a drop does.
    std::function<QMimeData*()> m_dragSource;
    std::function<bool(const QMimeData*)> m_dropTarget;

    // Replaces the rows (sorted in the current order).
    void SetRows(const CTransferRecordArray& records);
    void Clear();
    const CPaneItem& Row(int row) const { return m_rows[static_cast<std::size_t>(row)]; }
    CPaneItem& Row(int row) { return m_rows[static_cast<std::size_t>(row)]; }
    std::vector<std::string> Names() const;
    // The first row showing a record of that name, -1 when none.
    int FindName(const std::string& name) const;
    void RemoveRow(int row);
    void AddRow(const CPaneItem& item);
    void RowChanged(int row);

    // A sort command: sets the key; the key already set toggles the direction.
    void SortBy(EPaneSortKey key);
    EPaneSortKey SortKey() const { return m_key; }
    bool Descending() const { return m_bDescending; }
    const char* DirectionText() const { return m_bDescending ? "DESC" : "ASC"; }

private:
    void SortRows();

    std::vector<CPaneItem> m_rows;
    EPaneSortKey m_key = EPaneSortKey::Name;
    bool m_bDescending = false;
    QIcon m_folderIcon;
    QIcon m_fileIcon;
    QIcon m_linkIcon;
    QIcon m_driveIcon;
};
