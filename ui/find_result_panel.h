#pragma once
// The "Find result" panel: the searches made so far on the left, the current search's
// results on the right (one row per distinct file, 100 to a page) with the status line
// and the page buttons. It draws the result view of the peer search and forwards the
// user's commands to it.

#include <QWidget>

class CPeerSearch;
class QLabel;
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
