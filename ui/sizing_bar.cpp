/*
 * Keeps a dock bar's three remembered sizes (horizontal, vertical and floating), reads and writes
 * them as one QSettings group per bar, and applies the one that fits where the bar is now.
 * LoadState fills the sizes, and ApplySize pushes them into the main window. ApplySize then turns
 * on tracking after a zero-delay timer. Until that timer fires, resizeEvent records nothing, so
 * sizes the layout makes on its own never replace the stored ones.
 */
#include "ui/sizing_bar.h"

#include <QMainWindow>
#include <QResizeEvent>
#include <QSettings>
#include <QTimer>

#include <algorithm>

CSizingControlBar::CSizingControlBar(const QString& title, int barId, QWidget* parent)
    : QDockWidget(title, parent), m_nBarId(barId)
{
    // QMainWindow::saveState and restoreState identify dock widgets by objectName, so the title
    // doubles as that key.
    setObjectName(title);
}

QString CSizingControlBar::SectionName(const QString& base, int barId)
{
    // For example, base "Bars" and bar 3 give the group "Bars-SCBar-3".
    return QStringLiteral("%1-SCBar-%2").arg(base).arg(barId);
}

// Traced: an invalid variant keeps current; a stored "abc" fails toInt and keeps current; a stored
// 50 with minimum 80 gives 80.
int CSizingControlBar::TakeSize(const QVariant& stored, int current, int minimum)
{
    int value = current;
    if (stored.isValid()) {
        bool ok = false;
        const int number = stored.toInt(&ok);
        if (ok)
            value = number;
    }
    return std::max(value, minimum);
}

void CSizingControlBar::LoadState(QSettings& profile, const QString& base)
{
    profile.beginGroup(SectionName(base, m_nBarId));
    // Each axis is clamped against the same axis of m_szMin, and a missing key leaves that axis as
    // it was.
    auto take = [&](const char* key, int current, int minimum) {
        return TakeSize(profile.value(QLatin1String(key)), current, minimum);
    };
    m_szHorz = QSize(take("sizeHorzCX", m_szHorz.width(), m_szMin.width()),
                     take("sizeHorzCY", m_szHorz.height(), m_szMin.height()));
    m_szVert = QSize(take("sizeVertCX", m_szVert.width(), m_szMin.width()),
                     take("sizeVertCY", m_szVert.height(), m_szMin.height()));
    m_szFloat = QSize(take("sizeFloatCX", m_szFloat.width(), m_szMin.width()),
                      take("sizeFloatCY", m_szFloat.height(), m_szMin.height()));
    profile.endGroup();
}

void CSizingControlBar::SaveState(QSettings& profile, const QString& base) const
{
    profile.beginGroup(SectionName(base, m_nBarId));
    profile.setValue(QStringLiteral("sizeHorzCX"), m_szHorz.width());
    profile.setValue(QStringLiteral("sizeHorzCY"), m_szHorz.height());
    profile.setValue(QStringLiteral("sizeVertCX"), m_szVert.width());
    profile.setValue(QStringLiteral("sizeVertCY"), m_szVert.height());
    profile.setValue(QStringLiteral("sizeFloatCX"), m_szFloat.width());
    profile.setValue(QStringLiteral("sizeFloatCY"), m_szFloat.height());
    profile.endGroup();
}

// Tracking is off while resizing, so the resize events this call causes don't overwrite the
// remembered sizes.
void CSizingControlBar::ApplySize(QMainWindow& window)
{
    m_bTracking = false;
    if (isFloating()) {
        resize(m_szFloat);
    } else {
        const Qt::DockWidgetArea area = window.dockWidgetArea(this);
        // Left and right docks take only the vertical size's width, and top and bottom docks only
        // the horizontal size's height; the other axis is left to the window.
        if (area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea)
            window.resizeDocks({this}, {m_szVert.width()}, Qt::Horizontal);
        else
            window.resizeDocks({this}, {m_szHorz.height()}, Qt::Vertical);
    }
    // The layout settles on the next turn of the loop; sizes after that are the user's.
    QTimer::singleShot(0, this, [this] { m_bTracking = true; });
}

void CSizingControlBar::resizeEvent(QResizeEvent* event)
{
    QDockWidget::resizeEvent(event);
    // Events before ApplySize's timer fires, or while the bar is hidden, are ignored.
    if (!m_bTracking || !isVisible())
        return;
    const QSize size = event->size();
    if (isFloating()) {
        m_szFloat = size;
        return;
    }
    auto* window = qobject_cast<QMainWindow*>(parentWidget());
    if (!window)
        return;
    // Any area other than left or right, including no area at all, is stored as the horizontal
    // size.
    const Qt::DockWidgetArea area = window->dockWidgetArea(this);
    if (area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea)
        m_szVert = size;
    else
        m_szHorz = size;
}
