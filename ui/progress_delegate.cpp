#include "ui/progress_delegate.h"

#include <QPainter>

#include "ui/transfers_model.h"

void CProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QVariant progress = index.data(CTransfersModel::ProgressRole);
    if (!progress.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, option.palette.highlight());
    const QRect bar = option.rect.adjusted(2, 3, -2, -3);
    const int percent = std::clamp(progress.toInt(), 0, 100);
    painter->save();
    painter->setPen(QColor(89, 142, 214));
    painter->setBrush(QColor(238, 244, 252));
    painter->drawRect(bar.adjusted(0, 0, -1, -1));
    QRect done = bar.adjusted(1, 1, -1, -1);
    done.setWidth(done.width() * percent / 100);
    QLinearGradient fill(done.topLeft(), done.bottomLeft());
    // Light enough that the dark text stays readable over the done part.
    fill.setColorAt(0, QColor(210, 227, 248));
    fill.setColorAt(1, QColor(159, 194, 241));
    painter->fillRect(done, fill);
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(bar, Qt::AlignCenter, index.data(Qt::DisplayRole).toString());
    painter->restore();
}
