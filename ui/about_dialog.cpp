#include "ui/about_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

CdlgAbout::CdlgAbout(QWidget* parent) : CMyResizingDialog(TEMPLATE_ID, parent)
{
    setWindowTitle(QStringLiteral("About Korvalo"));
    setObjectName(QStringLiteral("AboutDialog"));
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* logo = new QLabel(this);
    // Loaded from the Qt resource system; a missing resource gives a null pixmap and so an empty
    // label.
    logo->setPixmap(QPixmap(QStringLiteral(":/skin/Korvalo.png")));
    top->addWidget(logo, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    auto* name = new QLabel(QStringLiteral("<b>Korvalo</b> version 1.0"), this);
    texts->addWidget(name);
    texts->addWidget(new QLabel(QStringLiteral("A download manager for FTP, FTPS and the peer network."), this));
    texts->addWidget(new QLabel(QStringLiteral("Copyright (C) 2026 the Korvalo developers"), this));
    // The stretch keeps the three lines at the top, level with the logo.
    texts->addStretch();
    top->addLayout(texts, 1);
    layout->addLayout(top);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
}
