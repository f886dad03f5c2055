#pragma once
// The "Connected nodes" panel: the peers the network threads hold connections to, one
// address per line, refreshed every second.

#include <QWidget>

class CPeerSearch;
class QListWidget;

class CdlgConnectedNodes : public QWidget {
public:
    explicit CdlgConnectedNodes(CPeerSearch& search, QWidget* parent = nullptr);
    void Refresh();
    QListWidget* List() const { return m_pList; }

private:
    CPeerSearch& m_search;
    QListWidget* m_pList;
};
