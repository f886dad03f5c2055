/*
 * Builds the Transfers panel: a tree view over CTransfersTreeModel, which sits on the flat
 * CTransfersModel and can place a folder job's files under the job's row. It also builds a context
 * menu whose commands act on the list rows behind the selection. Selected items are mapped back to
 * list rows through the tree model's ListRows. SelectedRows gathers them for most commands, while
 * RowsToRun leaves out completed files of a selected folder job for Start and Pause. Around each
 * reset of the tree model, the panel records the expanded folder jobs and the selection just
 * before it and restores them after, finding files again by their key. Detach must run before the
 * frame ends the list: it removes the already-exists handler and makes the model stop following
 * the list.
 */
#include "ui/transfers_panel.h"

#include <QAction>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QMenu>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "base/rate_limit.h"
#include "ui/already_exists_dialog.h"
#include "ui/progress_delegate.h"
#include "ui/speed_limits.h"
#include "ui/transfers_model.h"
#include "ui/transfers_tree_model.h"

// Selects the tree item of a list row, expanding its folder job first so the item is visible. A
// negative row, a view holding some other model, or a row without an item does nothing.
void CTransfersView::selectRow(int listRow)
{
    auto* tree = dynamic_cast<CTransfersTreeModel*>(model());
    if (!tree || listRow < 0)
        return;
    const QModelIndex index = tree->IndexOfListRow(static_cast<std::size_t>(listRow));
    if (!index.isValid())
        return;
    if (index.parent().isValid())
        expand(index.parent());
    setCurrentIndex(index);
    // ClearAndSelect with Rows replaces any earlier selection with the whole row.
    selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

CdlgTransfers::CdlgTransfers(CMainFrame& frame, QWidget* parent)
    : QWidget(parent), m_frame(frame), m_pModel(new CTransfersModel(frame, this)),
      m_pTree(new CTransfersTreeModel(*m_pModel, this)), m_pList(new CTransfersView(this)), m_pMenu(new QMenu(this))
{
    setObjectName(QStringLiteral("TransfersPanel"));
    setProperty("korvaloHelpTopic", QStringLiteral("TransfersTab.htm"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pList);

    m_pList->setObjectName(QStringLiteral("TransfersList"));
    m_pList->setModel(m_pTree);
    m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pList->setWordWrap(false);
    m_pList->setUniformRowHeights(true);
    m_pList->setItemsExpandable(true);
    m_pList->setExpandsOnDoubleClick(true);
    m_pList->setAllColumnsShowFocus(true);
    // Long paths show their start and end; the tooltip has the whole text.
    m_pList->setTextElideMode(Qt::ElideMiddle);
    m_pList->header()->setDefaultSectionSize(100);
    m_pList->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_pList->header()->setStretchLastSection(false);
    // Rows as tall as the table's were: the progress bar's text fits.
    m_pTree->SetRowHeight(m_pList->fontMetrics().height() + 6);
    m_pList->setColumnWidth(CTransfersList::COLUMN_NAME, 180);
    // A folder job's status ("Transferring: 3 of 12 files") is the longest.
    m_pList->setColumnWidth(CTransfersList::COLUMN_STATUS, 170);
    m_pList->setColumnWidth(CTransfersList::COLUMN_TRANSFERRED, 150);
    // Wide enough that a path shortened in the middle keeps its host and its file name.
    m_pList->setColumnWidth(CTransfersList::COLUMN_SOURCE, 230);
    m_pList->setColumnWidth(CTransfersList::COLUMN_DESTINATION, 200);
    // The folder jobs the user opened stay open while the tree is laid out anew.
    connect(m_pTree, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        // Runs while the old indexes are still valid. It notes each expanded top-level folder job
        // and, for every selected item, the key of each list row under it together with a job id.
        m_openJobs.clear();
        m_selectedKeys.clear();
        for (int top = 0; top < m_pTree->rowCount(); ++top) {
            const QModelIndex index = m_pTree->index(top, 0);
            if (m_pTree->FolderJob(index) > 0 && m_pList->isExpanded(index))
                m_openJobs.push_back(m_pTree->FolderJob(index));
        }
        if (const CTransfersList* list = m_pModel->List(); list && m_pList->selectionModel())
            for (const QModelIndex& index : m_pList->selectionModel()->selectedRows())
                for (std::size_t row : m_pTree->ListRows(index))
                    if (row < list->GetCount())
                        m_selectedKeys.push_back({list->Row(row).nKey, index.parent().isValid() ? 0 : m_pTree->FolderJob(index)});
    });
    connect(m_pTree, &QAbstractItemModel::modelReset, this, [this] {
        // Jobs that no longer exist have no index and are passed over.
        for (std::int32_t job : m_openJobs)
            if (const QModelIndex index = m_pTree->IndexOfFolderJob(job); index.isValid())
                m_pList->expand(index);
        const CTransfersList* list = m_pModel->List();
        if (!list || !m_pList->selectionModel())
            return;
        QItemSelection selection;
        for (const auto& [key, job] : m_selectedKeys) {
            // The job id is tried first. When it fails, or for a plain file, the row that now has
            // the key is used, wherever it has moved; if a selected job has gone, its files are
            // still selected one by one through their keys. Keys of 0 or below are never looked
            // up.
            QModelIndex index = job > 0 ? m_pTree->IndexOfFolderJob(job) : QModelIndex();
            if (!index.isValid() && key > 0)
                if (const int row = list->RowOfKey(key); row >= 0)
                    index = m_pTree->IndexOfListRow(static_cast<std::size_t>(row));
            if (index.isValid())
                selection.select(index, index);
        }
        // ClearAndSelect replaces whatever selection the reset left with the rebuilt one, which
        // may be empty.
        m_pList->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    });
    m_pList->setItemDelegateForColumn(CTransfersList::COLUMN_TRANSFERRED, new CProgressDelegate(m_pList));
    m_pList->setContextMenuPolicy(Qt::CustomContextMenu);

    QAction* start = m_pMenu->addAction(QStringLiteral("Start"), this, &CdlgTransfers::Start);
    QAction* pause = m_pMenu->addAction(QStringLiteral("Pause"), this, &CdlgTransfers::Pause);
    QAction* remove = m_pMenu->addAction(QStringLiteral("Delete"), this, &CdlgTransfers::Delete);
    m_pMenu->addSeparator();
    QAction* redownload = m_pMenu->addAction(QStringLiteral("Redownload"), this, &CdlgTransfers::Redownload);
    QAction* speedLimit = m_pMenu->addAction(QStringLiteral("Speed limit..."), this, &CdlgTransfers::AskSpeedLimit);
    speedLimit->setObjectName(QStringLiteral("SpeedLimit"));
    m_pMenu->addSeparator();
    m_pAddUrl = m_pMenu->addAction(QStringLiteral("Add URL..."), this, &CdlgTransfers::AddUrlRequested);
    m_pAddUrl->setObjectName(QStringLiteral("AddUrl"));
    start->setObjectName(QStringLiteral("Start"));
    pause->setObjectName(QStringLiteral("Pause"));
    remove->setObjectName(QStringLiteral("Delete"));
    redownload->setObjectName(QStringLiteral("Redownload"));
    // With the action also added to the view, the Delete key triggers it while focus is in the
    // view or any of its children.
    remove->setShortcut(QKeySequence::Delete);
    remove->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_pList->addAction(remove);
    connect(m_pList, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // Enabled states are worked out just before the menu opens, from the selection at that
        // moment.
        UpdateCommands();
        m_pMenu->popup(m_pList->viewport()->mapToGlobal(pos));
    });
    // A new transfer's row comes into view (its job's row for a folder's file).
    connect(m_pModel, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int, int last) {
        // last is the highest inserted list row; if its folder job is collapsed, the job's row is
        // scrolled to instead.
        QModelIndex shown = m_pTree->IndexOfListRow(static_cast<std::size_t>(last));
        if (shown.parent().isValid() && !m_pList->isExpanded(shown.parent()))
            shown = shown.parent();
        m_pList->scrollTo(shown);
    });
    connect(m_pModel, &CTransfersModel::TransferFinished, this, &CdlgTransfers::TransferFinished);

    // The already-exists question becomes a dialog parented to this panel; Detach removes the
    // handler again.
    if (CTransfersList* list = m_pModel->List())
        list->SetAskIfExistsHandler([this](const CTransferRecord& record, const std::string& text, const std::string& title) {
            return AskAlreadyExists(this, record, text, title);
        });
}

CdlgTransfers::~CdlgTransfers() { Detach(); }

void CdlgTransfers::UpdateCommands()
{
    // Start and Pause are enabled when any selected row allows them. Every other action except Add
    // URL needs only a non-empty selection; Add URL is left as it is.
    const std::vector<std::size_t> rows = SelectedRows();
    bool canStart = false;
    bool canPause = false;
    if (const CTransfersList* list = m_pModel->List())
        for (std::size_t row : rows) {
            if (row >= list->GetCount())
                continue;
            std::uint16_t state = list->Row(row).nTransfersState;
            // A failure keeps the state the worker reported; the status tells it.
            if (list->StatusText(row) == transferstext::TEXT_ERROR)
                state = TRANSFER_STATE_FAILED;
            // Start takes up what is paused or has failed, or starts at once what waits;
            // Pause holds what runs or waits to run.
            canStart = canStart || state == TRANSFER_STATE_PAUSED || state == TRANSFER_STATE_FAILED ||
                       state == TRANSFER_STATE_QUEUED || state == TRANSFER_STATE_NEW;
            // A queued or new row enables both commands, so it can be started at once or held.
            canPause = canPause || state == TRANSFER_STATE_RUNNING || state == TRANSFER_STATE_QUEUED ||
                       state == TRANSFER_STATE_STARTING || state == TRANSFER_STATE_NEW;
        }
    for (QAction* action : m_pMenu->actions()) {
        if (action->isSeparator() || action == m_pAddUrl)
            continue;
        if (action->objectName() == QLatin1String("Start"))
            action->setEnabled(canStart);
        else if (action->objectName() == QLatin1String("Pause"))
            action->setEnabled(canPause);
        else
            action->setEnabled(!rows.empty());
    }
}

void CdlgTransfers::Detach()
{
    // The handler captures this panel, so it is cleared while the list is still reachable and
    // before the model lets go of it.
    if (CTransfersList* list = m_pModel->List())
        list->SetAskIfExistsHandler(nullptr);
    m_pModel->Detach();
}

std::vector<std::size_t> CdlgTransfers::SelectedRows() const
{
    std::vector<std::size_t> rows;
    if (!m_pList->selectionModel())
        return rows;
    // Rows from all selected items are merged; sort and unique leave each list row once, in
    // ascending order.
    for (const QModelIndex& index : m_pList->selectionModel()->selectedRows())
        for (std::size_t row : m_pTree->ListRows(index))
            rows.push_back(row);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

std::vector<std::size_t> CdlgTransfers::RowsToRun() const
{
    std::vector<std::size_t> rows;
    const CTransfersList* list = m_pModel->List();
    if (!list || !m_pList->selectionModel())
        return rows;
    for (const QModelIndex& index : m_pList->selectionModel()->selectedRows()) {
        // Inside a selected folder job only files not yet complete are kept, and rows past the
        // list's end are dropped. A plain item's rows are all kept.
        const bool job = m_pTree->FolderJob(index) > 0;
        for (std::size_t row : m_pTree->ListRows(index))
            if (!job || (row < list->GetCount() && list->Row(row).nTransfersState != TRANSFER_STATE_COMPLETE))
                rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

void CdlgTransfers::Start()
{
    // Without a list the command does nothing.
    if (CTransfersList* list = m_pModel->List())
        list->Start(RowsToRun());
}

void CdlgTransfers::Pause()
{
    if (CTransfersList* list = m_pModel->List())
        list->Pause(RowsToRun());
}

void CdlgTransfers::Delete()
{
    const std::vector<std::size_t> rows = SelectedRows();
    CTransfersList* list = m_pModel->List();
    if (!list || rows.empty())
        return;
    // The deleted transfers' own limits are cleared first, while their rows still give their keys,
    // so no saved limit outlives them.
    SetSpeedLimit(rows, 0);
    list->Delete(rows);
    // The selection is cleared because the rows it named are gone.
    m_pList->clearSelection();
}

void CdlgTransfers::Redownload()
{
    if (CTransfersList* list = m_pModel->List())
        list->Redownload(SelectedRows());
}

void CdlgTransfers::AskSpeedLimit()
{
    const std::vector<std::size_t> rows = SelectedRows();
    const CTransfersList* list = m_pModel->List();
    // The dialog starts from the first selected transfer's limit only, even when several are
    // selected; the answer then applies to each of them.
    if (!list || rows.empty() || rows.front() >= list->GetCount())
        return;
    const std::uint64_t current = CSpeedLimits::Instance().Transfer(list->Row(rows.front()).nKey);
    // A transfer with no limit of its own (0) starts with an empty field.
    QString text = current ? QString::fromStdString(FormatRate(current)) : QString();
    const QString what = rows.size() == 1 ? QStringLiteral("this transfer")
                                          : QStringLiteral("each of the %1 transfers").arg(rows.size());
    // Asks again after each answer that does not parse, keeping the typed text; Cancel leaves
    // every limit as it was.
    for (;;) {
        bool ok = false;
        text = QInputDialog::getText(this, QStringLiteral("Speed limit"),
                                     QStringLiteral("Bytes per second for %1: 800K, 2M, 1G\n"
                                                    "(K, M, G are 1024, 1024², 1024³). Empty: no limit of its own.")
                                         .arg(what),
                                     QLineEdit::Normal, text, &ok)
                   .trimmed();
        if (!ok)
            return;
        // An empty answer means 0, which removes the transfers' own limit; otherwise ParseRate's
        // empty result marks text that is not a speed.
        if (const auto rate = text.isEmpty() ? std::optional<std::uint64_t>(0) : ParseRate(text.toStdString())) {
            SetSpeedLimit(rows, *rate);
            return;
        }
        QMessageBox::warning(this, QStringLiteral("Speed limit"),
                             QStringLiteral("\"%1\" is not a speed: a number of bytes per second, with K, M or G "
                                            "after it for 1024, 1024² or 1024³.")
                                 .arg(text));
    }
}

void CdlgTransfers::SetSpeedLimit(const std::vector<std::size_t>& rows, std::uint64_t bytesPerSecond)
{
    const CTransfersList* list = m_pModel->List();
    if (!list)
        return;
    std::vector<std::int64_t> keys;
    // Rows past the list's end are skipped; the keys then go to SetTransferSpeedLimits, which
    // applies and saves them together and skips keys of 0 or less.
    for (std::size_t row : rows)
        if (row < list->GetCount())
            keys.push_back(list->Row(row).nKey);
    SetTransferSpeedLimits(keys, bytesPerSecond);
}
