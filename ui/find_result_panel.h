#pragma once
// The "Find result" panel: the searches made so far on the left, the current search's
// results on the right (one row per distinct file, 100 to a page) with the status line
// and the page buttons. It draws the result view of the peer search and forwards the
// user's commands to it.

#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class CPeerSearch;
class QLabel;
class QMimeData;
class QListWidget;
class QPushButton;
class QTableWidget;

class CdlgFindResult : public QWidget {
public:
    explicit CdlgFindResult(CPeerSearch& search, QWidget* parent = nullptr);
    ~CdlgFindResult() override;

    // Shows the search list and the results again (after a search was started).
    void Refresh();
    void DeleteSelectedSearches();
    void RemoveAllSearches();

    // Downloads the selected results into folder (the Downloads folder when empty), or
    // into a folder the user picks; false when nothing was started.
    bool DownloadSelected(const QString& folder = QString());
    bool DownloadSelectedTo();
    // Where "Download" puts files.
    static QString DefaultDownloadFolder();
    // Dragged results: the rows of the current page and the search they belong to; a
    // drop on a local folder downloads them there.
    static constexpr const char* RESULTS_MIME_TYPE = "application/x-korvalo-peer-results";
    static QMimeData* ResultsMimeData(const std::vector<std::size_t>& rows, const std::string& query);
    // Downloads the results a drop carries into folder; the number started.
    static int DownloadDroppedResults(CPeerSearch& search, const QMimeData* data, const std::string& folder);
    // Called after downloads were started (the main window shows the Transfers panel).
    std::function<void()> m_onDownloadStarted;
    // Picks the folder for "Download to..." (a folder dialog unless tests replace it).
    std::function<QString(QWidget*)> m_chooseFolder;

    QTableWidget* Results() const { return m_pResults; }
    QListWidget* Searches() const { return m_pSearches; }
    QString Status() const;

private:
    void RefreshSearches();
    void RefreshResults();

    CPeerSearch& m_search;
    QListWidget* m_pSearches;
    QTableWidget* m_pResults;
    QLabel* m_pStatus;
    QLabel* m_pPage;
    QPushButton* m_pPrevious;
    QPushButton* m_pNext;
    int m_nSortColumn = -1;
    bool m_bDescending = false;
    bool m_bRefreshing = false;
};
