/*
 * Paints a transfer cell as a bordered bar filled by its progress and carrying its text. Rows
 * without a ProgressRole value get the default painting.
 */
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
    // The selection highlight is drawn by hand because the default painting is skipped for
    // progress cells.
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, option.palette.highlight());
    const QRect bar = option.rect.adjusted(2, 3, -2, -3);
    // Clamped to 0..100. For example, 40 percent of a 200-pixel-wide inside fills 80 pixels.
    const int percent = std::clamp(progress.toInt(), 0, 100);
    painter->save();
    painter->setPen(QColor(89, 142, 214));
    painter->setBrush(QColor(238, 244, 252));
    // One pixel comes off the right and bottom because a pen rectangle covers one pixel beyond its
    // width and height.
    painter->drawRect(bar.adjusted(0, 0, -1, -1));
    const QRect inside = bar.adjusted(1, 1, -1, -1);
    QLinearGradient fill(inside.topLeft(), inside.bottomLeft());
    // Light enough that the dark text stays readable over the done part.
    fill.setColorAt(0, QColor(210, 227, 248));
    fill.setColorAt(1, QColor(159, 194, 241));
    const QVariantList segments = index.data(CTransfersModel::SegmentsRole).toList();
    // Without segments, the bar fills from the left by the overall percent.
    if (segments.isEmpty()) {
        QRect done = inside;
        done.setWidth(done.width() * percent / 100);
        painter->fillRect(done, fill);
    }
    // A download over several connections shows each range's done part where it lies.
    for (const QVariant& segment : segments) {
        const QPointF range = segment.toPointF();
        // Each segment is a pair of fractions from 0 to 1. For example, (0.5, 0.75) on a 200-pixel
        // inside fills from left + 100 to left + 150.
        const int left = inside.left() + static_cast<int>(range.x() * inside.width());
        const int right = inside.left() + static_cast<int>(range.y() * inside.width());
        // At least one pixel wide, so a range that has just started stays visible.
        painter->fillRect(QRect(left, inside.top(), std::max(1, right - left), inside.height()), fill);
    }
    QString text = index.data(Qt::DisplayRole).toString();
    // The connection count is appended only when it is above one.
    if (const int connections = index.data(CTransfersModel::ConnectionsRole).toInt(); connections > 1)
        text += QString("  (%1 connections)").arg(connections);
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(bar, Qt::AlignCenter, text);
    painter->restore();
}
