/*
 * Shows HTML help pages in a non-modal dialog built on QTextBrowser. The pages come from the
 * folder of the given index file when that file exists, and otherwise from the ":/help" resource
 * path. ShowTopic falls back to index.html for an empty or missing topic, and CurrentTopic reads
 * back the file name of the page on show.
 */
#include "ui/help_viewer.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {
// This page is shown by Contents and whenever a topic is empty or not found.
const QString INDEX = QStringLiteral("index.html");
}

CHelpViewer::CHelpViewer(const QString& helpIndexPath, QWidget* parent)
    : CMyResizingDialog(TEMPLATE_ID, parent), m_pBrowser(new QTextBrowser(this))
{
    setWindowTitle(QStringLiteral("Korvalo Help"));
    setObjectName(QStringLiteral("HelpViewer"));
    setModal(false);
    const QFileInfo index(helpIndexPath);
    // Only the existence of the index file decides the folder; every later path is built from
    // m_csFolder.
    m_csFolder = index.exists() ? index.absolutePath() : QStringLiteral(":/help");
    auto* layout = new QVBoxLayout(this);
    auto* navigation = new QDialogButtonBox(this);
    auto* contents = navigation->addButton(QStringLiteral("&Contents"), QDialogButtonBox::ActionRole);
    auto* back = navigation->addButton(QStringLiteral("&Back"), QDialogButtonBox::ActionRole);
    auto* close = navigation->addButton(QDialogButtonBox::Close);
    connect(contents, &QPushButton::clicked, this, [this] { ShowTopic({}); });
    connect(back, &QPushButton::clicked, m_pBrowser, &QTextBrowser::backward);
    // The Back button is enabled only while the browser has history to go back to.
    connect(m_pBrowser, &QTextBrowser::backwardAvailable, back, &QPushButton::setEnabled);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    back->setEnabled(false);
    m_pBrowser->setOpenExternalLinks(true);
    // The search paths let the browser resolve relative page names against the help folder.
    m_pBrowser->setSearchPaths({m_csFolder});
    // The viewer does not follow <link> style sheets; the pages' own one is its default.
    QFile css(m_csFolder + QStringLiteral("/help.css"));
    if (css.open(QIODevice::ReadOnly))
        m_pBrowser->document()->setDefaultStyleSheet(QString::fromUtf8(css.readAll()));
    layout->addWidget(m_pBrowser);
    layout->addWidget(navigation);
    resize(640, 520);
}

void CHelpViewer::ShowTopic(const QString& topic)
{
    // For example, if "Foo.htm" is not in the folder, index.html is shown instead.
    const QString file = topic.isEmpty() || !QFileInfo::exists(m_csFolder + '/' + topic) ? INDEX : topic;
    const QString path = m_csFolder + '/' + file;
    // A resource folder path such as ":/help/x.htm" becomes the URL "qrc:/help/x.htm"; a disk path
    // becomes a file URL.
    m_pBrowser->setSource(m_csFolder.startsWith(':') ? QUrl(QStringLiteral("qrc") + path) : QUrl::fromLocalFile(path));
}

// For example, a source of ".../help/FindResultTab.htm" gives "FindResultTab.htm".
QString CHelpViewer::CurrentTopic() const { return QFileInfo(m_pBrowser->source().path()).fileName(); }
