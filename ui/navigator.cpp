#include "ui/navigator.h"

#include <QLabel>
#include <QVBoxLayout>

CdlgNavigator::CdlgNavigator(CVexoApp&, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Navigator"), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}
