/*
 * CLogModel collects appended rows in a pending list and moves them into a table model capped at
 * maxRows, in one batch per single-shot timer run. CLogWindow shows the model in a table view that
 * keeps following the newest row while scrolled to the end. It registers itself in the platform
 * window table and publishes its handle to the app. WindowProc turns LVM_APPEND_LOG_ROW messages
 * into Append calls.
 */
#include "ui/log_window.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>

#include "app/logging.h"
#include "app/vexo_app.h"

// The timer is single-shot and is started by the first Append after a flush, so rows arriving
// within FLUSH_DELAY_MS are inserted together.
CLogModel::CLogModel(int maxRows, QObject* parent) : QAbstractTableModel(parent), m_nMaxRows(maxRows)
{
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(FLUSH_DELAY_MS);
    connect(&m_flushTimer, &QTimer::timeout, this, &CLogModel::Flush);
}

void CLogModel::Append(std::string source, std::string text)
{
    m_pending.push_back({std::move(source), std::move(text)});
    // More than a full list waiting: the oldest of them would be dropped at once anyway.
    if (m_pending.size() > 2 * static_cast<std::size_t>(m_nMaxRows))
        m_pending.erase(m_pending.begin(), m_pending.end() - m_nMaxRows);
    // A running timer is not restarted, so the delay counts from the first pending row and a
    // steady stream still gets flushed.
    if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void CLogModel::Flush()
{
    m_flushTimer.stop();
    if (m_pending.empty())
        return;
    std::vector<CPending> pending;
    pending.swap(m_pending);
    const std::size_t max = static_cast<std::size_t>(m_nMaxRows);
    // Pending rows beyond the cap are dropped from the oldest end.
    if (pending.size() > max)
        pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(max));

    // The oldest rows are removed first, and the pending rows are then inserted at the end. For
    // example, with a maximum of 1000, 900 rows plus 300 pending gives a total of 1200, so 200 are
    // dropped and rows 700 to 999 are inserted.
    const std::size_t total = m_rows.size() + pending.size();
    if (total > max) {
        const std::size_t drop = total - max;
        // Each change is wrapped in its begin and end calls so attached views stay in step.
        // Removing before inserting keeps the inserted row numbers final.
        beginRemoveRows({}, 0, static_cast<int>(drop) - 1);
        m_rows.erase(m_rows.begin(), m_rows.begin() + static_cast<std::ptrdiff_t>(drop));
        endRemoveRows();
    }
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(pending.size()) - 1);
    for (CPending& row : pending)
        m_rows.push_back({QString::fromStdString(row.csSource), QString::fromStdString(row.csMessage)});
    endInsertRows();
}

int CLogModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CLogModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : COLUMN_COUNT; }

QVariant CLogModel::data(const QModelIndex& index, int role) const
{
    // The tooltip returns the same text as the cell, so a message cut off by the column width can
    // still be read.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const CRow& row = m_rows[static_cast<std::size_t>(index.row())];
    // Any column other than the source column shows the message.
    return index.column() == COLUMN_SOURCE ? row.csSource : row.csMessage;
}

QVariant CLogModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    return section == COLUMN_SOURCE ? QStringLiteral("Source") : QStringLiteral("Message");
}

CLogWindow::CLogWindow(CVexoApp& app, QWidget* parent) : QWidget(parent), m_app(app), m_pView(new QTableView(this))
{
    setProperty("korvaloHelpTopic", QStringLiteral("LogWindow.htm"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_pView);
    m_pView->setObjectName(QStringLiteral("LogList"));
    m_pView->setModel(&m_model);
    m_pView->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Tab leaves the table (one stop in the window's Tab order) instead of walking its cells.
    m_pView->setTabKeyNavigation(false);
    m_pView->setWordWrap(false);
    m_pView->verticalHeader()->hide();
    m_pView->verticalHeader()->setDefaultSectionSize(m_pView->fontMetrics().height() + 4);
    m_pView->horizontalHeader()->setStretchLastSection(true);
    m_pView->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_pView->setColumnWidth(CLogModel::COLUMN_SOURCE, 100);
    m_pView->setColumnWidth(CLogModel::COLUMN_MESSAGE, 500);
    // Follow the newest row while the user has not scrolled away from the end.
    connect(&m_model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
        QScrollBar* bar = m_pView->verticalScrollBar();
        m_pView->setProperty("followEnd", bar->value() >= bar->maximum());
    });
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, [this] {
        if (m_pView->property("followEnd").toBool())
            m_pView->scrollToBottom();
    });

    // The handle is also stored as the "korvaloHwnd" property, which focus-based lookups walk up
    // the widget tree to find.
    m_hWnd = platform::RegisterWindow(this);
    setProperty("korvaloHwnd", QVariant::fromValue<qulonglong>(m_hWnd));
    m_app.m_hwndLogWindow = m_hWnd;
}

// The app's handle is cleared only if it still points to this window.
CLogWindow::~CLogWindow()
{
    if (m_app.m_hwndLogWindow == m_hWnd)
        m_app.m_hwndLogWindow = 0;
    platform::UnregisterWindow(m_hWnd);
}

// Only LVM_APPEND_LOG_ROW messages with a LogRowPayload are handled, returning 1; anything else
// returns 0. The payload's strings are moved out into the model.
platform::LRESULT CLogWindow::WindowProc(platform::Message& msg)
{
    if (msg.message != LVM_APPEND_LOG_ROW)
        return 0;
    auto* row = msg.PayloadAs<LogRowPayload>();
    if (!row)
        return 0;
    m_model.Append(std::move(row->m_csSource), std::move(row->m_csText));
    return 1;
}
