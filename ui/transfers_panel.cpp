#include "ui/transfers_panel.h"

#include <QAction>
#include <QHeaderView>
#include <QInputDialog>
#include <QMessageBox>
#include <QMenu>
#include <QTableView>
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

CdlgTransfers::CdlgTransfers(CMainFrame& frame, QWidget* parent)
    : QWidget(parent), m_frame(frame), m_pModel(new CTransfersModel(frame, this)), m_pList(new QTableView(this)),
      m_pMenu(new QMenu(this))
{
    setObjectName(QStringLiteral("TransfersPanel"));
    setProperty("korvaloHelpTopic", QStringLiteral("TransfersTab.htm"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pList);

    m_pList->setObjectName(QStringLiteral("TransfersList"));
    m_pList->setModel(m_pModel);
    m_pList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pList->setWordWrap(false);
    m_pList->setTabKeyNavigation(false);
    // Long paths show their start and end; the tooltip has the whole text.
    m_pList->setTextElideMode(Qt::ElideMiddle);
    m_pList->setShowGrid(false);
    m_pList->verticalHeader()->hide();
    m_pList->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_pList->verticalHeader()->setDefaultSectionSize(m_pList->fontMetrics().height() + 6);
    m_pList->horizontalHeader()->setDefaultSectionSize(100);
    m_pList->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_pList->setColumnWidth(CTransfersList::COLUMN_NAME, 180);
    m_pList->setColumnWidth(CTransfersList::COLUMN_TRANSFERRED, 150);
    // Wide enough that a path shortened in the middle keeps its host and its file name.
    m_pList->setColumnWidth(CTransfersList::COLUMN_SOURCE, 230);
    m_pList->setColumnWidth(CTransfersList::COLUMN_DESTINATION, 200);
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
    remove->setShortcut(QKeySequence::Delete);
    remove->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_pList->addAction(remove);
    connect(m_pList, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        UpdateCommands();
        m_pMenu->popup(m_pList->viewport()->mapToGlobal(pos));
    });
    // A new transfer's row comes into view.
    connect(m_pModel, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int, int last) {
        m_pList->scrollTo(m_pModel->index(last, 0));
    });
    connect(m_pModel, &CTransfersModel::TransferFinished, this, &CdlgTransfers::TransferFinished);

    if (CTransfersList* list = m_pModel->List())
        list->SetAskIfExistsHandler([this](const CTransferRecord& record, const std::string& text, const std::string& title) {
            return AskAlreadyExists(this, record, text, title);
        });
}

CdlgTransfers::~CdlgTransfers() { Detach(); }

void CdlgTransfers::UpdateCommands()
{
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
    if (CTransfersList* list = m_pModel->List())
        list->SetAskIfExistsHandler(nullptr);
    m_pModel->Detach();
}

std::vector<std::size_t> CdlgTransfers::SelectedRows() const
{
    std::vector<std::size_t> rows;
    if (!m_pList->selectionModel())
        return rows;
    for (const QModelIndex& index : m_pList->selectionModel()->selectedRows())
        rows.push_back(static_cast<std::size_t>(index.row()));
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CdlgTransfers::Start()
{
    if (CTransfersList* list = m_pModel->List())
        list->Start(SelectedRows());
}

void CdlgTransfers::Pause()
{
    if (CTransfersList* list = m_pModel->List())
        list->Pause(SelectedRows());
}

void CdlgTransfers::Delete()
{
    const std::vector<std::size_t> rows = SelectedRows();
    CTransfersList* list = m_pModel->List();
    if (!list || rows.empty())
        return;
    SetSpeedLimit(rows, 0);
    list->Delete(rows);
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
    if (!list || rows.empty() || rows.front() >= list->GetCount())
        return;
    const std::uint64_t current = CSpeedLimits::Instance().Transfer(list->Row(rows.front()).nKey);
    QString text = current ? QString::fromStdString(FormatRate(current)) : QString();
    const QString what = rows.size() == 1 ? QStringLiteral("this transfer")
                                          : QStringLiteral("each of the %1 transfers").arg(rows.size());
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
    for (std::size_t row : rows)
        if (row < list->GetCount())
            keys.push_back(list->Row(row).nKey);
    SetTransferSpeedLimits(keys, bytesPerSecond);
}
