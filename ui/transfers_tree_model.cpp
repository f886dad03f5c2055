/*
 * Shows the flat transfers model as a two-level tree: Rebuild splits the list rows into rows of
 * their own and groups keyed by folder job, and each group gets one top-level row placed where its
 * first file appears. A top-level index carries internal id 0 and a file's index carries its
 * group's place plus one, which is how parent, rowCount and ListRows find their way back to list
 * rows. An insertion, removal, reset or layout change of the source resets this model and rebuilds
 * the groups, while edits of existing rows only send dataChanged. A job's row works out its
 * columns from its files on every data call; other rows pass through to the flat model.
 */
#include "ui/transfers_tree_model.h"

#include <QApplication>
#include <QSize>
#include <QStyle>

#include <algorithm>
#include <map>
#include <string>

#include "app/transfers_list.h"
#include "app/transfers_text.h"
#include "ui/transfers_model.h"

namespace {

// The longest start the texts share, cut after its last "/" (the folder they share).
std::string CommonFolder(const std::vector<std::string>& texts)
{
    if (texts.empty())
        return {};
    // Starts from the first text and cuts it down to the part it shares with each text; e.g.
    // "a/bc/x" and "a/bd/y" leave "a/b", which the cut below turns into "a/".
    std::string common = texts[0];
    for (const std::string& text : texts) {
        std::size_t same = 0;
        while (same < common.size() && same < text.size() && common[same] == text[same])
            ++same;
        common.resize(same);
    }
    // With no "/" in the shared start there is no shared folder and the result is empty, as it is
    // for an empty list.
    const std::size_t slash = common.rfind('/');
    return slash == std::string::npos ? std::string() : common.substr(0, slash + 1);
}

// "tree" of ".../tree/".
std::string LastFolderName(const std::string& folder)
{
    // Trailing slashes are dropped first, so "a/b/" yields "b" and not an empty name; a text
    // without any "/" is returned whole.
    std::string trimmed = folder;
    while (!trimmed.empty() && trimmed.back() == '/')
        trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

CTransfersTreeModel::CTransfersTreeModel(CTransfersModel& source, QObject* parent)
    : QAbstractItemModel(parent), m_source(source)
{
    // The groups must exist before the first view asks for rows.
    Rebuild();
    // The rows move between the levels when rows come and go: the tree is laid out anew,
    // told before the list changes (while the old rows still hold) and after.
    auto begin = [this] { beginResetModel(); };
    auto end = [this] {
        // Rebuild has to run before endResetModel, because the view asks for rows right after the
        // reset ends.
        Rebuild();
        endResetModel();
    };
    connect(&source, &QAbstractItemModel::rowsAboutToBeInserted, this, begin);
    connect(&source, &QAbstractItemModel::rowsInserted, this, end);
    connect(&source, &QAbstractItemModel::rowsAboutToBeRemoved, this, begin);
    connect(&source, &QAbstractItemModel::rowsRemoved, this, end);
    connect(&source, &QAbstractItemModel::modelAboutToBeReset, this, begin);
    connect(&source, &QAbstractItemModel::modelReset, this, end);
    // A layout change may reorder the flat rows and so move files between groups, hence a full
    // reset here as well.
    connect(&source, &QAbstractItemModel::layoutAboutToBeChanged, this, begin);
    connect(&source, &QAbstractItemModel::layoutChanged, this, end);
    // Edits of existing rows keep the tree's shape, so they pass through as dataChanged without a
    // reset.
    connect(&source, &QAbstractItemModel::dataChanged, this, &CTransfersTreeModel::SourceChanged);
}

const CTransfersList* CTransfersTreeModel::List() const { return m_source.List(); }

void CTransfersTreeModel::Rebuild()
{
    // m_groupTop must stay in step with m_groups: entry i is the top-level row of group i.
    m_top.clear();
    m_groups.clear();
    m_groupTop.clear();
    const CTransfersList* list = List();
    // Without a list the tree is empty.
    const std::size_t count = list ? list->GetCount() : 0;
    std::map<std::int32_t, int> groupOfJob;
    for (std::size_t row = 0; row < count; ++row) {
        const std::int32_t job = list->Row(row).dwParentFolder;
        // A dwParentFolder of zero or less marks a transfer that belongs to no folder job.
        if (job <= 0) {
            m_top.push_back({row, -1});
            continue;
        }
        // emplace inserts only on a job's first file, so added is true once per job; e.g. list
        // rows 0 (job 7), 1 (no job) and 2 (job 7) give top rows [group 0, row 1], with group 0
        // holding rows 0 and 2.
        auto [it, added] = groupOfJob.emplace(job, static_cast<int>(m_groups.size()));
        if (added) {
            m_groups.push_back({job, {}});
            m_groupTop.push_back(static_cast<int>(m_top.size()));
            // nListRow is not used for a job's row; ListRows and data look at nGroup first.
            m_top.push_back({0, it->second});
        }
        m_groups[static_cast<std::size_t>(it->second)].rows.push_back(row);
    }
}

QModelIndex CTransfersTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= columnCount())
        return {};
    if (!parent.isValid())
        return row < static_cast<int>(m_top.size()) ? createIndex(row, column, quintptr(0)) : QModelIndex();
    // Only a top-level index can have children; a file's index as parent yields nothing.
    if (parent.internalId() != 0 || parent.row() >= static_cast<int>(m_top.size()))
        return {};
    const int group = m_top[static_cast<std::size_t>(parent.row())].nGroup;
    if (group < 0 || row >= static_cast<int>(m_groups[static_cast<std::size_t>(group)].rows.size()))
        return {};
    // The internal id group + 1 keeps 0 free for the top level and lets parent() find the group
    // without a search.
    return createIndex(row, column, quintptr(group + 1));
}

QModelIndex CTransfersTreeModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == 0)
        return {};
    // Undoes the group + 1 of index(); the parent is always given in column 0.
    const std::size_t group = static_cast<std::size_t>(child.internalId() - 1);
    return group < m_groupTop.size() ? createIndex(m_groupTop[group], 0, quintptr(0)) : QModelIndex();
}

int CTransfersTreeModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return static_cast<int>(m_top.size());
    // Only column 0 of a job's row has children, which is where the view puts the expand arrow.
    if (parent.internalId() != 0 || parent.column() != 0 || parent.row() >= static_cast<int>(m_top.size()))
        return 0;
    const int group = m_top[static_cast<std::size_t>(parent.row())].nGroup;
    return group < 0 ? 0 : static_cast<int>(m_groups[static_cast<std::size_t>(group)].rows.size());
}

int CTransfersTreeModel::columnCount(const QModelIndex&) const { return CTransfersList::COLUMN_COUNT; }

QVariant CTransfersTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return m_source.headerData(section, orientation, role);
}

std::vector<std::size_t> CTransfersTreeModel::ListRows(const QModelIndex& index) const
{
    if (!index.isValid())
        return {};
    if (index.internalId() != 0) {
        const std::size_t group = static_cast<std::size_t>(index.internalId() - 1);
        if (group >= m_groups.size() || index.row() >= static_cast<int>(m_groups[group].rows.size()))
            return {};
        return {m_groups[group].rows[static_cast<std::size_t>(index.row())]};
    }
    if (index.row() >= static_cast<int>(m_top.size()))
        return {};
    const CTop& top = m_top[static_cast<std::size_t>(index.row())];
    // A job's row stands for all its files, in list order.
    if (top.nGroup >= 0)
        return m_groups[static_cast<std::size_t>(top.nGroup)].rows;
    return {top.nListRow};
}

QModelIndex CTransfersTreeModel::IndexOfListRow(std::size_t row) const
{
    // A linear search over the top level and every group's files, so each call costs time in
    // proportion to the list's size.
    for (std::size_t top = 0; top < m_top.size(); ++top) {
        if (m_top[top].nGroup < 0) {
            if (m_top[top].nListRow == row)
                return index(static_cast<int>(top), 0);
            continue;
        }
        const std::vector<std::size_t>& rows = m_groups[static_cast<std::size_t>(m_top[top].nGroup)].rows;
        const auto found = std::find(rows.begin(), rows.end(), row);
        if (found != rows.end())
            return index(static_cast<int>(found - rows.begin()), 0, index(static_cast<int>(top), 0));
    }
    return {};
}

std::int32_t CTransfersTreeModel::FolderJob(const QModelIndex& index) const
{
    // A file's row, a transfer's own row and an index out of range all give 0.
    if (!index.isValid() || index.internalId() != 0 || index.row() >= static_cast<int>(m_top.size()))
        return 0;
    const int group = m_top[static_cast<std::size_t>(index.row())].nGroup;
    return group < 0 ? 0 : m_groups[static_cast<std::size_t>(group)].nJob;
}

QModelIndex CTransfersTreeModel::IndexOfFolderJob(std::int32_t job) const
{
    // A linear search over the groups; once the job's last file is gone and Rebuild has run, the
    // result is invalid.
    for (std::size_t group = 0; group < m_groups.size(); ++group)
        if (m_groups[group].nJob == job)
            return index(m_groupTop[group], 0);
    return {};
}

QVariant CTransfersTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // With a height set, every row and column answers SizeHintRole with it before any other role
    // is looked at.
    if (role == Qt::SizeHintRole && m_nRowHeight > 0)
        return QSize(-1, m_nRowHeight);
    if (index.internalId() == 0) {
        if (index.row() >= static_cast<int>(m_top.size()))
            return {};
        const CTop& top = m_top[static_cast<std::size_t>(index.row())];
        // Job rows never reach the flat model; their values come from their files.
        if (top.nGroup >= 0)
            return GroupData(m_groups[static_cast<std::size_t>(top.nGroup)], index.column(), role);
    }
    const std::vector<std::size_t> rows = ListRows(index);
    // Files and own rows map to exactly one list row; an index out of range gives nothing.
    if (rows.size() != 1)
        return {};
    return m_source.data(m_source.index(static_cast<int>(rows[0]), index.column()), role);
}

QVariant CTransfersTreeModel::GroupData(const CGroup& group, int column, int role) const
{
    const CTransfersList* list = List();
    if (!list)
        return {};
    std::uint64_t size = 0;
    std::uint64_t done = 0;
    std::size_t complete = 0;
    bool running = false;
    bool failed = false;
    // paused starts true and is and-ed per file, so it stays true only when every file is paused
    // or complete.
    bool paused = true;
    std::vector<std::string> sources;
    std::vector<std::string> destinations;
    for (std::size_t row : group.rows) {
        if (row >= list->GetCount())
            continue;
        const CTransferRecord& record = list->Row(row);
        size += record.qwFileSize;
        // A complete file counts its whole size as done, any other file its downloaded bytes.
        done += record.nTransfersState == TRANSFER_STATE_COMPLETE ? record.qwFileSize : record.dwDownloaded;
        complete += record.nTransfersState == TRANSFER_STATE_COMPLETE ? 1 : 0;
        running = running || record.nTransfersState == TRANSFER_STATE_RUNNING;
        // A file counts as failed by its status text, not by its state.
        failed = failed || list->StatusText(row) == transferstext::TEXT_ERROR;
        // Paused: what is not done yet waits for the user.
        paused = paused && (record.nTransfersState == TRANSFER_STATE_PAUSED || record.nTransfersState == TRANSFER_STATE_COMPLETE);
        sources.push_back(list->RowText(row, CTransfersList::COLUMN_SOURCE));
        destinations.push_back(list->RowText(row, CTransfersList::COLUMN_DESTINATION));
    }
    const std::size_t files = group.rows.size();
    const std::string destination = CommonFolder(destinations);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        switch (column) {
        case CTransfersList::COLUMN_NAME:
            return QString::fromStdString(LastFolderName(destination));
        case CTransfersList::COLUMN_SIZE:
            return QString::fromStdString(transferstext::FormatSize(size));
        case CTransfersList::COLUMN_STATUS: {
            // The first match wins: e.g. 3 files with 1 complete and 2 paused give "Paused: 1 of 3
            // files", while one running file among them gives "Transferring".
            const char* state = complete == files ? "Complete"
                                : running         ? "Transferring"
                                : failed          ? "Error"
                                : paused          ? "Paused"
                                                  : "Queued";
            return QStringLiteral("%1: %2 of %3 files").arg(QString::fromLatin1(state)).arg(complete).arg(files);
        }
        case CTransfersList::COLUMN_TRANSFERRED:
            return QString::fromStdString(
                transferstext::FormatTransferred(done, size, transferstext::TransferSizeKnown(done, size, complete == files)));
        case CTransfersList::COLUMN_SOURCE:
            return QString::fromStdString(CommonFolder(sources));
        case CTransfersList::COLUMN_DESTINATION:
            return QString::fromStdString(destination);
        default:
            return QString();
        }
    case Qt::DecorationRole:
        if (column == CTransfersList::COLUMN_NAME)
            return QApplication::style()->standardIcon(QStyle::SP_DirIcon);
        return {};
    case Qt::TextAlignmentRole:
        // The alignment is taken from the flat model's first row in the same column, so a job's
        // cells line up like the files' cells.
        return m_source.data(m_source.index(0, column), role);
    case CTransfersModel::ProgressRole:
        if (!transferstext::TransferSizeKnown(done, size, complete == files))
            return {};
        if (done >= size)
            return 100;
        // Dividing by size + 1 keeps the value under 100 until done reaches size; e.g. 50 of 100
        // bytes gives 5000 / 101 = 49.
        return static_cast<int>(done * 100 / (size + 1));
    case CTransfersModel::StateRole:
        // Unlike the status text, the state has no error case: a job with a failed file reports
        // paused or queued.
        return static_cast<int>(complete == files ? TRANSFER_STATE_COMPLETE
                                : running         ? TRANSFER_STATE_RUNNING
                                : paused          ? TRANSFER_STATE_PAUSED
                                                  : TRANSFER_STATE_QUEUED);
    default:
        return {};
    }
}

void CTransfersTreeModel::SourceChanged(const QModelIndex& first, const QModelIndex& last)
{
    if (m_top.empty())
        return;
    const int lastColumn = CTransfersList::COLUMN_COUNT - 1;
    // The top level (a job's row sums its files), then the files of each job that changed.
    emit dataChanged(index(0, 0), index(static_cast<int>(m_top.size()) - 1, lastColumn));
    // An invalid index has row -1; clamping to 0 keeps the unsigned bounds in range.
    const std::size_t from = static_cast<std::size_t>(std::max(first.row(), 0));
    const std::size_t to = static_cast<std::size_t>(std::max(last.row(), 0));
    for (std::size_t group = 0; group < m_groups.size(); ++group) {
        const std::vector<std::size_t>& rows = m_groups[group].rows;
        // A group's rows are ascending, so front and back bound them; a group whose span overlaps
        // the changed range is refreshed whole, e.g. rows {2, 5, 9} for a change of row 6.
        if (rows.empty() || rows.back() < from || rows.front() > to)
            continue;
        const QModelIndex parentIndex = index(m_groupTop[group], 0);
        emit dataChanged(index(0, 0, parentIndex), index(static_cast<int>(rows.size()) - 1, lastColumn, parentIndex));
    }
}
