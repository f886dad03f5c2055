/*
 * Builds the panel that lists past searches beside a table of the current search's results, and
 * passes clicks, sort changes, selections and download commands on to CPeerSearch and its result
 * view. Data flows back through the view's m_onChanged callback, which RefreshResults answers by
 * rebuilding the whole table. m_bRefreshing keeps the selection changes made during that rebuild
 * from being sent back to the view. Dragged rows travel as MIME data holding the row numbers and
 * the query, and DownloadDroppedResults acts on them only while the view still shows that query.
 * The constructor dereferences m_search.m_pResultView, so it must be set before the panel is
 * built, and the destructor detaches the callback.
 */
#include "ui/find_result_panel.h"

#include "ui/preferences_dialog.h"

#include <algorithm>

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QStandardPaths>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/find_result_view.h"
#include "app/peer_search.h"

namespace {

// The result table: dragging its selected rows offers them for a drop on a local folder.
class CResultTable : public QTableWidget {
public:
    // Tab key navigation is off so Tab moves focus out of the table instead of walking its cells;
    // drags only leave the table and offer a copy.
    CResultTable(int rows, int columns, CPeerSearch& search, QWidget* parent)
        : QTableWidget(rows, columns, parent), m_search(search)
    {
        setTabKeyNavigation(false);
        setDragEnabled(true);
        setDragDropMode(QAbstractItemView::DragOnly);
        setDefaultDropAction(Qt::CopyAction);
    }

protected:
    QStringList mimeTypes() const override { return {QString::fromLatin1(CdlgFindResult::RESULTS_MIME_TYPE)}; }
    QMimeData* mimeData(const QList<QTableWidgetItem*>& items) const override
    {
        // items holds one entry per selected cell, so each selected row appears once per column;
        // the linear search keeps each row once, in order of first appearance. For example, cells
        // of rows 3,3,3,5,5,5 give {3,5}.
        std::vector<std::size_t> rows;
        for (const QTableWidgetItem* item : items)
            if (std::find(rows.begin(), rows.end(), static_cast<std::size_t>(item->row())) == rows.end())
                rows.push_back(static_cast<std::size_t>(item->row()));
        // With no rows or no result view, null is returned in place of MIME data.
        if (rows.empty() || !m_search.m_pResultView)
            return nullptr;
        return CdlgFindResult::ResultsMimeData(rows, m_search.m_pResultView->CurrentQuery());
    }

private:
    CPeerSearch& m_search;
};

}  // namespace

// The payload is the row numbers joined by commas, a newline, then the query bytes as they are.
// For example, rows {3,5} with query "song" give "3,5\nsong". Because the query may itself hold
// newlines, the reader splits only at the first one. The object is allocated here with new and
// handed to the caller.
QMimeData* CdlgFindResult::ResultsMimeData(const std::vector<std::size_t>& rows, const std::string& query)
{
    QStringList numbers;
    for (std::size_t row : rows)
        numbers << QString::number(row);
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(RESULTS_MIME_TYPE),
                  (numbers.join(QLatin1Char(',')) + QLatin1Char('\n')).toUtf8() + QByteArray::fromStdString(query));
    return data;
}

// Returns 0 when there is no data, the format is wrong, the search has no result view, or the
// payload has no newline. Otherwise it returns the number of rows whose DownloadResult call
// returned true.
int CdlgFindResult::DownloadDroppedResults(CPeerSearch& search, const QMimeData* data, const std::string& folder)
{
    if (!data || !data->hasFormat(QString::fromLatin1(RESULTS_MIME_TYPE)) || !search.m_pResultView)
        return 0;
    const QByteArray bytes = data->data(QString::fromLatin1(RESULTS_MIME_TYPE));
    const int newline = bytes.indexOf('\n');
    // Everything after the first newline must equal the current query, because row numbers only
    // mean something for the page they were dragged from.
    if (newline < 0 || bytes.mid(newline + 1).toStdString() != search.m_pResultView->CurrentQuery())
        return 0;   // the panel shows another search now: its rows are other files
    int started = 0;
    // Each comma-separated piece is parsed on its own; a piece that does not parse, such as an
    // empty one, is skipped rather than ending the loop. For example, "3,,5" tries rows 3 and 5.
    for (const QByteArray& number : bytes.left(newline).split(',')) {
        bool ok = false;
        const unsigned long row = number.toULong(&ok);
        if (ok && search.DownloadResult(row, folder))
            ++started;
    }
    return started;
}

CdlgFindResult::CdlgFindResult(CPeerSearch& search, QWidget* parent) : QWidget(parent), m_search(search)
{
    setObjectName(QStringLiteral("FindResult"));
    setProperty("korvaloHelpTopic", QStringLiteral("FindResultTab.htm"));
    auto* splitter = new QSplitter(this);
    m_pSearches = new QListWidget(splitter);
    m_pSearches->setObjectName(QStringLiteral("searchList"));
    m_pSearches->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pSearches->setContextMenuPolicy(Qt::CustomContextMenu);

    auto* right = new QWidget(splitter);
    // The table starts with no rows; RefreshResults sets the row count from the view.
    m_pResults = new CResultTable(0, CFindResultView::COLUMN_COUNT, m_search, right);
    m_pResults->setObjectName(QStringLiteral("results"));
    QStringList headers;
    for (int column = 0; column < CFindResultView::COLUMN_COUNT; ++column)
        headers << QString::fromLatin1(CFindResultView::ColumnHeader(column));
    m_pResults->setHorizontalHeaderLabels(headers);
    m_pResults->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_pResults->horizontalHeader()->setStretchLastSection(true);
    m_pResults->setColumnWidth(CFindResultView::COLUMN_FILE, 260);
    m_pResults->verticalHeader()->hide();
    m_pResults->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pResults->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pResults->setShowGrid(false);
    m_pStatus = new QLabel(right);
    m_pStatus->setObjectName(QStringLiteral("status"));
    m_pPage = new QLabel(right);
    m_pPrevious = new QPushButton(QStringLiteral("< &Previous"), right);
    m_pNext = new QPushButton(QStringLiteral("&Next >"), right);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_pStatus, 1);
    bottom->addWidget(m_pPrevious);
    bottom->addWidget(m_pPage);
    bottom->addWidget(m_pNext);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(m_pResults, 1);
    rightLayout->addLayout(bottom);
    // With stretch factors of 1 and 4, extra width goes mostly to the results side.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 4);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(splitter);

    // The lambdas below capture this reference, so the result view must outlive the panel's
    // connections.
    CFindResultView& view = *m_search.m_pResultView;
    // Pages count from 1, and RefreshResults disables each button at its end of the range, so
    // these clicks only step within 1 to PageCount.
    connect(m_pPrevious, &QPushButton::clicked, this, [this, &view] { view.GoToPage(view.Page() - 1); });
    connect(m_pNext, &QPushButton::clicked, this, [this, &view] { view.GoToPage(view.Page() + 1); });
    connect(m_pResults->horizontalHeader(), &QHeaderView::sectionClicked, this, [this, &view](int column) {
        // Clicking the sorted column again flips its direction, while any other column starts
        // ascending. m_nSortColumn starts at -1, so the first click is always ascending. For
        // example, clicks on 2, 2, 1 give ascending, descending, ascending.
        m_bDescending = column == m_nSortColumn ? !m_bDescending : false;
        m_nSortColumn = column;
        m_pResults->horizontalHeader()->setSortIndicatorShown(true);
        m_pResults->horizontalHeader()->setSortIndicator(column, m_bDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
        view.SetSort(column, m_bDescending);
    });
    // The selection is kept in the view, because RefreshResults re-selects rows from there after
    // each rebuild.
    connect(m_pResults, &QTableWidget::itemSelectionChanged, this, [this, &view] {
        if (m_bRefreshing)
            return;
        std::vector<std::size_t> rows;
        for (const QModelIndex& index : m_pResults->selectionModel()->selectedRows())
            rows.push_back(static_cast<std::size_t>(index.row()));
        view.SetSelection(rows);
    });
    // A list row is the index into Searches(), because RefreshSearches adds the items in that
    // order.
    connect(m_pSearches, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        m_search.SelectSearch(static_cast<std::size_t>(m_pSearches->row(item)));
    });
    // Each action is enabled only when it has something to act on: selected searches for Delete,
    // and any search for Remove All.
    connect(m_pSearches, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        menu.addAction(QStringLiteral("Delete"), this, &CdlgFindResult::DeleteSelectedSearches)
            ->setEnabled(!m_pSearches->selectedItems().isEmpty());
        menu.addAction(QStringLiteral("Remove All"), this, &CdlgFindResult::RemoveAllSearches)
            ->setEnabled(m_pSearches->count() > 0);
        menu.exec(m_pSearches->viewport()->mapToGlobal(at));
    });
    m_pResults->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pResults, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const bool selected = m_pResults->selectionModel()->hasSelection();
        QMenu menu(this);
        // A lambda is used so DownloadSelected is called with its default empty folder, which
        // means the default download folder.
        QAction* download = menu.addAction(QStringLiteral("&Download"), this, [this] { DownloadSelected(); });
        download->setEnabled(selected);
        menu.setDefaultAction(download);
        menu.addAction(QStringLiteral("Download &to..."), this, &CdlgFindResult::DownloadSelectedTo)->setEnabled(selected);
        menu.exec(m_pResults->viewport()->mapToGlobal(at));
    });
    // The double-clicked row is selected before the download, so the download acts on that row.
    connect(m_pResults, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        m_pResults->selectRow(row);
        DownloadSelected();
    });
    // Return and keypad Enter start a download. With WidgetShortcut they fire only while the table
    // itself has focus.
    auto* downloadKey = new QAction(m_pResults);
    downloadKey->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
    downloadKey->setShortcutContext(Qt::WidgetShortcut);
    connect(downloadKey, &QAction::triggered, this, [this] { DownloadSelected(); });
    m_pResults->addAction(downloadKey);
    // The default chooser opens a folder dialog at the default download folder. A cancelled dialog
    // returns an empty string, which DownloadSelectedTo treats as no download.
    m_chooseFolder = [](QWidget* owner) {
        return QFileDialog::getExistingDirectory(owner, QStringLiteral("Download to"), DefaultDownloadFolder());
    };

    // The Delete key removes the selected searches, and it works only while the search list has
    // focus.
    auto* remove = new QAction(m_pSearches);
    remove->setShortcut(QKeySequence::Delete);
    remove->setShortcutContext(Qt::WidgetShortcut);
    connect(remove, &QAction::triggered, this, &CdlgFindResult::DeleteSelectedSearches);
    m_pSearches->addAction(remove);

    // From here on, every change in the view rebuilds the table; the destructor clears this
    // callback again.
    view.m_onChanged = [this] { RefreshResults(); };
    Refresh();
}

// Clearing the callback stops the view from calling into a panel that no longer exists.
CdlgFindResult::~CdlgFindResult()
{
    if (m_search.m_pResultView)
        m_search.m_pResultView->m_onChanged = nullptr;
}

void CdlgFindResult::Refresh()
{
    RefreshSearches();
    RefreshResults();
}

// The list is rebuilt from scratch. The item whose text equals the current query becomes current;
// if several match, the last one wins.
void CdlgFindResult::RefreshSearches()
{
    const std::vector<std::string>& searches = m_search.Searches();
    const QString current = QString::fromStdString(m_search.m_pResultView->CurrentQuery());
    m_pSearches->clear();
    for (const std::string& text : searches) {
        auto* item = new QListWidgetItem(QString::fromStdString(text), m_pSearches);
        if (item->text() == current)
            m_pSearches->setCurrentItem(item);
    }
}

// The table is rebuilt cell by cell from the view. m_bRefreshing is set before setRowCount,
// because shrinking the table and clearing or re-selecting rows emit selection changes that must
// not reach the view.
void CdlgFindResult::RefreshResults()
{
    const CFindResultView& view = *m_search.m_pResultView;
    m_bRefreshing = true;
    const std::size_t rows = view.Rows().GetSize();
    m_pResults->setRowCount(static_cast<int>(rows));
    for (std::size_t row = 0; row < rows; ++row)
        for (int column = 0; column < CFindResultView::COLUMN_COUNT; ++column) {
            auto* item = new QTableWidgetItem(QString::fromStdString(view.CellText(row, column)));
            // The size and distribution columns are right-aligned, so their numbers line up.
            if (column == CFindResultView::COLUMN_SIZE || column == CFindResultView::COLUMN_DISTRIBUTION)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            m_pResults->setItem(static_cast<int>(row), column, item);
        }
    m_pResults->clearSelection();
    for (std::size_t row : view.SelectedRows())
        m_pResults->selectRow(static_cast<int>(row));
    m_bRefreshing = false;
    m_pStatus->setText(QString::fromStdString(view.StatusText()));
    // This shows text such as "Page 2 of 5". Previous is enabled only above page 1, and Next only
    // below the last page.
    m_pPage->setText(QStringLiteral("Page %1 of %2").arg(view.Page()).arg(view.PageCount()));
    m_pPrevious->setEnabled(view.Page() > 1);
    m_pNext->setEnabled(view.Page() < view.PageCount());
    // The search list is rebuilt here only when its length differs from Searches(); Refresh
    // rebuilds it every time.
    if (m_pSearches->count() != static_cast<int>(m_search.Searches().size()))
        RefreshSearches();
}

QString CdlgFindResult::DefaultDownloadFolder()
{
    return PreferredDownloadFolder();
}

// An empty folder means DefaultDownloadFolder(). The folder and its parents are created first, and
// the result of mkpath is not checked. Every selected row is tried even after one fails. The
// return value is true, and the callback runs, only if at least one download started.
bool CdlgFindResult::DownloadSelected(const QString& folder)
{
    const QString target = folder.isEmpty() ? DefaultDownloadFolder() : folder;
    QDir().mkpath(target);
    bool started = false;
    for (const QModelIndex& index : m_pResults->selectionModel()->selectedRows())
        started |= m_search.DownloadResult(static_cast<std::size_t>(index.row()), target.toStdString());
    if (started && m_onDownloadStarted)
        m_onDownloadStarted();
    return started;
}

// With nothing selected or no chooser set, this returns false without asking. If the chooser
// returns an empty string, nothing is downloaded.
bool CdlgFindResult::DownloadSelectedTo()
{
    if (!m_pResults->selectionModel()->hasSelection() || !m_chooseFolder)
        return false;
    const QString folder = m_chooseFolder(this);
    return !folder.isEmpty() && DownloadSelected(folder);
}

QString CdlgFindResult::Status() const { return m_pStatus->text(); }

// The row indices are in the order of selectedItems() and are passed as they stand to
// DeleteSearches. Nothing is done when no row is selected.
void CdlgFindResult::DeleteSelectedSearches()
{
    std::vector<std::size_t> rows;
    for (QListWidgetItem* item : m_pSearches->selectedItems())
        rows.push_back(static_cast<std::size_t>(m_pSearches->row(item)));
    if (rows.empty())
        return;
    m_search.DeleteSearches(rows);
    Refresh();
}

// Both the search list and the table are redrawn after the searches are removed.
void CdlgFindResult::RemoveAllSearches()
{
    m_search.RemoveAll();
    Refresh();
}
