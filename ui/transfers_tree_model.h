#pragma once
// The Transfers panel's rows as a tree over the flat model: the files of one folder job
// (the rows that carry its number in dwParentFolder) hang below one row for the job,
// which shows the folder's name, the files' total size, how many of them are done, their
// progress and the folder they come from and go to. Other transfers are rows of their own.
//
//     CTransfersTreeModel tree(flatModel);
//     view->setModel(&tree);
//     tree.ListRows(view->currentIndex());   // the transfers a selected row stands for

#include <QAbstractItemModel>

#include <cstddef>
#include <cstdint>
#include <vector>

class CTransfersList;
class CTransfersModel;

class CTransfersTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit CTransfersTreeModel(CTransfersModel& source, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The rows of the transfers list an index stands for: its own, or all its job's files.
    std::vector<std::size_t> ListRows(const QModelIndex& index) const;
    // The index that shows a row of the transfers list (invalid when there is none).
    QModelIndex IndexOfListRow(std::size_t row) const;
    // The job number of a folder job's row; 0 for a transfer's own row.
    std::int32_t FolderJob(const QModelIndex& index) const;
    // The index of the folder job's row (invalid when it has none now).
    QModelIndex IndexOfFolderJob(std::int32_t job) const;
    // The height every row asks for (0: the view's own).
    void SetRowHeight(int height) { m_nRowHeight = height; }

private:
    struct CGroup {
        std::int32_t nJob = 0;
        std::vector<std::size_t> rows;   // rows of the list, in list order
    };
    struct CTop {
        std::size_t nListRow = 0;   // a transfer's own row
        int nGroup = -1;            // or a folder job's, by its place in m_groups
    };

    void Rebuild();
    void SourceChanged(const QModelIndex& first, const QModelIndex& last);
    QVariant GroupData(const CGroup& group, int column, int role) const;
    const CTransfersList* List() const;

    CTransfersModel& m_source;
    std::vector<CTop> m_top;
    std::vector<CGroup> m_groups;
    std::vector<int> m_groupTop;   // per group: its top-level row
    int m_nRowHeight = 0;
};
