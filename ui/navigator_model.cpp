/*
 * Keeps the pane's rows as CPaneItem copies of transfer records and serves them to Qt views as a
 * table model headed Name, Size, Modified, Owner, Group and Attrib. SetRows replaces every row and
 * sorts it, and SortBy re-sorts in place between layout signals. AddRow, RemoveRow and RowChanged
 * edit single rows with the matching notifications, and AddRow never sorts. The ".." entry always
 * comes first and folders and links next, in either direction, and the chosen key orders the rest.
 * Dragging and dropping go through the m_dragSource and m_dropTarget callbacks.
 */
#include "ui/navigator_model.h"

#include <QApplication>
#include <QMimeData>
#include <QStyle>

#include <algorithm>
#include <cctype>
#include <strings.h>

#include "app/transfers_list.h"
#include "base/printable_text.h"
#include "ui/find_result_panel.h"

namespace {

// Returns the upper-cased first character, or '\0' for empty text, so attribute tests ignore case.
char FirstUpper(const std::string& text)
{
    return text.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

bool IsFolderOrLink(const CPaneItem& item)
{
    const char first = FirstUpper(item.FtpAttributes);
    return first == 'D' || first == 'L';
}

int CompareNoCase(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()); }

// Packs the date into one number for ordering, using 12 months and 31-day months rather than a
// real calendar. One hour adds 60 and one day adds 1440.
std::int64_t MinuteCount(const CPaneItem& item)
{
    return ((((static_cast<std::int64_t>(item.nYar) * 12 + item.nMonth) * 31 + item.nDay) * 24 + item.nHour) * 60) +
           item.nMin;
}

// A three-way comparison built on operator< only.
template <class T>
int Compare3(const T& a, const T& b) { return a < b ? -1 : (b < a ? 1 : 0); }

int CompareByKey(const CPaneItem& a, const CPaneItem& b, EPaneSortKey key)
{
    switch (key) {
    case EPaneSortKey::Name: return CompareNoCase(a.csFileName, b.csFileName);
    case EPaneSortKey::Size: return Compare3(a.qwFileSize, b.qwFileSize);
    case EPaneSortKey::Date: return Compare3(MinuteCount(a), MinuteCount(b));
    case EPaneSortKey::Owner: return CompareNoCase(a.m_csOwner, b.m_csOwner);
    case EPaneSortKey::Group: return CompareNoCase(a.m_csGroup, b.m_csGroup);
    case EPaneSortKey::Attributes: return CompareNoCase(a.FtpAttributes, b.FtpAttributes);
    case EPaneSortKey::Extension: return CompareNoCase(PaneTypeKey(a), PaneTypeKey(b));
    case EPaneSortKey::Address: return CompareNoCase(a.csAddress, b.csAddress);
    // Every pair ties, so the stable sort keeps the rows' previous order.
    case EPaneSortKey::Distribution: return 0;
    }
    return 0;
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

CPaneItem::CPaneItem(const CTransferRecord& record)
    : csFileName(record.csFileName),
      FtpAttributes(record.FtpAttributes),
      csModified(record.csModified),
      m_csOwner(record.m_csOwner),
      m_csGroup(record.m_csGroup),
      csFolder(record.csFolder),
      csAddress(record.csAddress),
      m_csStatusText(record.m_csStatusText),
      qwFileSize(record.qwFileSize),
      nYar(record.nYar),
      nMonth(record.nMonth),
      nDay(record.nDay),
      nHour(record.nHour),
      nMin(record.nMin)
{
}

// Returns ".." for the parent entry, "D." for folders and "L." for links. Other attribute kinds
// use the whole name, so rows with empty attributes sort by name. Files use their lower-cased last
// extension: "Report.TXT" gives ".txt", while "README" and ".profile" give ".".
std::string PaneTypeKey(const CPaneItem& item)
{
    if (item.csFileName == "..")
        return "..";
    const char first = FirstUpper(item.FtpAttributes);
    if (first == 'D')
        return "D.";
    if (first == 'L')
        return "L.";
    if (first != '-')
        return item.csFileName;
    const std::size_t dot = item.csFileName.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return ".";
    std::string key = item.csFileName.substr(dot);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    return key;
}

bool PaneItemLess(const CPaneItem& a, const CPaneItem& b, EPaneSortKey key, bool descending)
{
    const bool aUp = a.csFileName == "..";
    const bool bUp = b.csFileName == "..";
    // The ".." entry wins before direction is considered, so it stays on top when descending.
    if (aUp != bUp)
        return aUp;
    const bool aFolder = IsFolderOrLink(a);
    const bool bFolder = IsFolderOrLink(b);
    if (aFolder != bFolder)
        return aFolder;
    const int order = CompareByKey(a, b, key);
    return descending ? order > 0 : order < 0;
}

// Empty attributes mark the places shown without attributes, and these open like folders.
bool IsOpenableItem(const CPaneItem& item) { return item.FtpAttributes.empty() || IsFolderOrLink(item); }

CNavigatorModel::CNavigatorModel(QObject* parent) : QAbstractTableModel(parent)
{
    QStyle* style = QApplication::style();
    m_folderIcon = style->standardIcon(QStyle::SP_DirIcon);
    m_fileIcon = style->standardIcon(QStyle::SP_FileIcon);
    m_linkIcon = style->standardIcon(QStyle::SP_DirLinkIcon);
    m_driveIcon = style->standardIcon(QStyle::SP_DriveHDIcon);
}

int CNavigatorModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CNavigatorModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

QVariant CNavigatorModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const CPaneItem& item = m_rows[static_cast<std::size_t>(index.row())];
    if (role == Qt::DecorationRole && index.column() == COLUMN_NAME) {
        // Items without attributes get the drive icon.
        if (item.FtpAttributes.empty())
            return m_driveIcon;
        const char first = FirstUpper(item.FtpAttributes);
        return first == 'D' ? m_folderIcon : first == 'L' ? m_linkIcon : m_fileIcon;
    }
    if (role == Qt::TextAlignmentRole && index.column() == COLUMN_SIZE)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::ToolTipRole && index.column() == COLUMN_NAME && !item.m_csStatusText.empty())
        return Text(item.m_csStatusText);
    if (role != Qt::DisplayRole)
        return {};
    // The parent entry has a name only.
    if (item.csFileName == ".." && index.column() != COLUMN_NAME)
        return {};
    switch (index.column()) {
    case COLUMN_NAME:
        return Text(PrintableText(item.csFileName));
    case COLUMN_SIZE:
        // The places of "My Computer" (no attributes) come with their sizes in kilobytes;
        // a folder's own size says nothing about its content.
        if (item.FtpAttributes.empty())
            return Text(transferstext::FormatSize(item.qwFileSize * 1024));
        // Only 'd' suppresses the size, so links still show theirs.
        if (item.FtpAttributes[0] == 'd' || item.FtpAttributes[0] == 'D')
            return {};
        return Text(transferstext::FormatSize(item.qwFileSize));
    // A year of 0 means the item has no date.
    case COLUMN_MODIFIED: return item.nYar == 0 ? QVariant() : Text(item.csModified);
    case COLUMN_OWNER: return Text(item.m_csOwner);
    case COLUMN_GROUP: return Text(item.m_csGroup);
    case COLUMN_ATTRIB: return Text(item.FtpAttributes);
    default: return {};
    }
}

QVariant CNavigatorModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const char* const HEADERS[COLUMN_COUNT] = {"Name", "Size", "Modified", "Owner", "Group", "Attrib"};
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= COLUMN_COUNT)
        return {};
    return QString::fromLatin1(HEADERS[section]);
}

Qt::ItemFlags CNavigatorModel::flags(const QModelIndex& index) const
{
    // Every index accepts drops, including the invalid one for empty space, but only real items
    // can be selected or dragged.
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsDropEnabled;
    if (index.isValid())
        result |= Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    return result;
}

QStringList CNavigatorModel::mimeTypes() const
{
    return {QStringLiteral("text/uri-list"), QString::fromLatin1(CdlgFindResult::RESULTS_MIME_TYPE)};
}

Qt::DropActions CNavigatorModel::supportedDropActions() const { return Qt::CopyAction | Qt::MoveAction; }

// A drop copies; the dragged items are never removed from their list.
Qt::DropActions CNavigatorModel::supportedDragActions() const { return Qt::CopyAction; }

// The indexes are ignored: the callback supplies the dragged data, and the result is null when no
// callback is set.
QMimeData* CNavigatorModel::mimeData(const QModelIndexList&) const { return m_dragSource ? m_dragSource() : nullptr; }

bool CNavigatorModel::canDropMimeData(const QMimeData* data, Qt::DropAction, int, int, const QModelIndex&) const
{
    // A drop needs URLs or find-results data and a drop callback.
    return data && (data->hasUrls() || data->hasFormat(QString::fromLatin1(CdlgFindResult::RESULTS_MIME_TYPE))) &&
           m_dropTarget;
}

bool CNavigatorModel::dropMimeData(const QMimeData* data, Qt::DropAction, int, int, const QModelIndex&)
{
    return data && m_dropTarget && m_dropTarget(data);
}

void CNavigatorModel::SetRows(const CTransferRecordArray& records)
{
    beginResetModel();
    m_rows.clear();
    m_rows.reserve(records.GetSize());
    for (const CTransferRecord& record : records)
        m_rows.emplace_back(record);
    SortRows();
    endResetModel();
}

void CNavigatorModel::Clear()
{
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

std::vector<std::string> CNavigatorModel::Names() const
{
    std::vector<std::string> names;
    names.reserve(m_rows.size());
    for (const CPaneItem& item : m_rows)
        names.push_back(item.csFileName);
    return names;
}

int CNavigatorModel::FindName(const std::string& name) const
{
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].csFileName == name)
            return static_cast<int>(i);
    return -1;
}

void CNavigatorModel::RemoveRow(int row)
{
    // Out-of-range rows, including -1 from FindName, are ignored.
    if (row < 0 || row >= rowCount())
        return;
    beginRemoveRows(QModelIndex(), row, row);
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
}

void CNavigatorModel::AddRow(const CPaneItem& item)
{
    // Appends at the end without sorting, and the row stays there until the next SetRows or
    // SortBy.
    const int row = rowCount();
    beginInsertRows(QModelIndex(), row, row);
    m_rows.push_back(item);
    endInsertRows();
}

void CNavigatorModel::RowChanged(int row)
{
    if (row >= 0 && row < rowCount())
        emit dataChanged(index(row, 0), index(row, COLUMN_COUNT - 1));
}

void CNavigatorModel::SortBy(EPaneSortKey key)
{
    // The same key flips direction, while a new key keeps the current direction. For example, Name
    // ascending then Name gives descending, and then Size gives Size descending.
    if (key == m_key)
        m_bDescending = !m_bDescending;
    m_key = key;
    emit layoutAboutToBeChanged();
    SortRows();
    emit layoutChanged();
}

void CNavigatorModel::SortRows()
{
    const EPaneSortKey key = m_key;
    const bool descending = m_bDescending;
    // Stable sorting keeps equal rows in their previous order, which is all that the Distribution
    // key does.
    std::stable_sort(m_rows.begin(), m_rows.end(), [key, descending](const CPaneItem& a, const CPaneItem& b) {
        return PaneItemLess(a, b, key, descending);
    });
}
