#include "ui/transfers_panel.h"

#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "ui/already_exists_dialog.h"
#include "ui/progress_delegate.h"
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
    m_pList->setShowGrid(false);
    m_pList->verticalHeader()->hide();
    m_pList->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_pList->verticalHeader()->setDefaultSectionSize(m_pList->fontMetrics().height() + 6);
    m_pList->horizontalHeader()->setDefaultSectionSize(100);
    m_pList->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_pList->setColumnWidth(CTransfersList::COLUMN_NAME, 180);
    m_pList->setColumnWidth(CTransfersList::COLUMN_TRANSFERRED, 150);
    m_pList->setItemDelegateForColumn(CTransfersList::COLUMN_TRANSFERRED, new CProgressDelegate(m_pList));
    m_pList->setContextMenuPolicy(Qt::CustomContextMenu);

    QAction* start = m_pMenu->addAction(QStringLiteral("Start"), this, &CdlgTransfers::Start);
    QAction* pause = m_pMenu->addAction(QStringLiteral("Pause"), this, &CdlgTransfers::Pause);
    QAction* remove = m_pMenu->addAction(QStringLiteral("Delete"), this, &CdlgTransfers::Delete);
    m_pMenu->addSeparator();
    QAction* redownload = m_pMenu->addAction(QStringLiteral("Redownload"), this, &CdlgTransfers::Redownload);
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
        const bool any = !SelectedRows().empty();
        for (QAction* action : m_pMenu->actions())
            if (!action->isSeparator() && action != m_pAddUrl)
                action->setEnabled(any);
        m_pMenu->popup(m_pList->viewport()->mapToGlobal(pos));
    });
    connect(m_pModel, &CTransfersModel::TransferFinished, this, &CdlgTransfers::TransferFinished);

    if (CTransfersList* list = m_pModel->List())
        list->SetAskIfExistsHandler([this](const CTransferRecord&, const std::string& text, const std::string& title) {
            CdlgAlreadyExists dialog(QString::fromStdString(text), QString::fromStdString(title), this);
            return dialog.Ask();
        });
}

CdlgTransfers::~CdlgTransfers() { Detach(); }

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
    list->Delete(rows);
    m_pList->clearSelection();
}

void CdlgTransfers::Redownload()
{
    if (CTransfersList* list = m_pModel->List())
        list->Redownload(SelectedRows());
}
