#pragma once
// Draws the "Transferred" cell as a progress bar carrying the cell's text.

#include <QStyledItemDelegate>

class CProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
