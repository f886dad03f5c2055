/*
 * Lists the hosts the peer search is connected to, polling CPeerSearch once a second.
 */
#include "ui/connected_nodes_panel.h"

#include <QLabel>
#include <QListWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/peer_search.h"

CdlgConnectedNodes::CdlgConnectedNodes(CPeerSearch& search, QWidget* parent) : QWidget(parent), m_search(search)
{
    setObjectName(QStringLiteral("ConnectedNodes"));
    setProperty("korvaloHelpTopic", QStringLiteral("MDIWindows.htm"));
    m_pList = new QListWidget(this);
    m_pList->setObjectName(QStringLiteral("nodes"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(new QLabel(QStringLiteral("Connected peers:"), this));
    layout->addWidget(m_pList, 1);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &CdlgConnectedNodes::Refresh);
    timer->start(1000);
    // Filled once right away so the list is not empty for the first second.
    Refresh();
}

void CdlgConnectedNodes::Refresh()
{
    QStringList lines;
    for (const std::string& host : m_search.ConnectedHosts())
        lines << QString::fromStdString(host);
    QStringList shown;
    for (int i = 0; i < m_pList->count(); ++i)
        shown << m_pList->item(i)->text();
    // Rebuilt only when the text or its order differs, so an unchanged list keeps the user's
    // selection and scroll position, which clear() would reset.
    if (lines != shown) {
        m_pList->clear();
        m_pList->addItems(lines);
    }
}
