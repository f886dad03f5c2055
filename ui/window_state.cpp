/*
 * Saves and restores the header state of every list under a widget in one settings group, keyed by
 * each list's object name.
 */
#include "ui/window_state.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QWidget>

namespace {

template <class Root>
QList<QHeaderView*> ListHeaders(Root* root)
{
    QList<QHeaderView*> headers;
    // Only horizontal headers whose widget has a name count, since that name is the settings key;
    // the template lets const and non-const roots share this.
    for (QHeaderView* header : root->template findChildren<QHeaderView*>())
        if (header->orientation() == Qt::Horizontal && header->parentWidget() &&
            !header->parentWidget()->objectName().isEmpty())
            headers.append(header);
    return headers;
}

}  // namespace

void SaveLists(QSettings& profile, const QString& group, const QWidget* root)
{
    if (!root)
        return;
    profile.beginGroup(group);
    for (QHeaderView* header : ListHeaders(root))
        profile.setValue(header->parentWidget()->objectName(), header->saveState());
    profile.endGroup();
}

void RestoreLists(QSettings& profile, const QString& group, QWidget* root)
{
    if (!root)
        return;
    profile.beginGroup(group);
    for (QHeaderView* header : ListHeaders(root)) {
        const QByteArray state = profile.value(header->parentWidget()->objectName()).toByteArray();
        // A missing entry reads as empty and leaves the list's defaults.
        if (!state.isEmpty())
            header->restoreState(state);
    }
    profile.endGroup();
}
