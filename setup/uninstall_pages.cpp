/*
 * Builds the two uninstall wizard pages from Qt widgets. The method page offers default or full
 * uninstall as two exclusive radio buttons bound to a bool that the caller owns. The uninstalling
 * page shows the file being removed and a progress bar, which the wizard feeds from its worker.
 */
#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QRadioButton>
#include <QVBoxLayout>

#include "setup/wizard_pages.h"

namespace setup {

CUninstallMethodPage::CUninstallMethodPage(QWidget* parent, bool& fullUninstall) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    auto* welcome = new QLabel(Product("Welcome to the %s uninstall program"), this);
    welcome->setWordWrap(true);
    layout->addWidget(welcome);
    auto* choose = new QLabel("You can choose to default or full uninstall of this software.", this);
    choose->setWordWrap(true);
    layout->addWidget(choose);
    m_default = new QRadioButton("Default uninstall", this);
    m_full = new QRadioButton("Full uninstall", this);
    auto* group = new QButtonGroup(this);
    group->addButton(m_default);
    group->addButton(m_full);
    (fullUninstall ? m_full : m_default)->setChecked(true);
    layout->addWidget(m_default);
    layout->addWidget(m_full);
    layout->addStretch(1);
    // The lambdas hold fullUninstall by reference, so that bool must outlive this page. clicked
    // fires only on user action, so the setChecked call above does not write to it.
    connect(m_default, &QRadioButton::clicked, this, [&fullUninstall] { fullUninstall = false; });
    connect(m_full, &QRadioButton::clicked, this, [&fullUninstall] { fullUninstall = true; });
}

CUninstallingPage::CUninstallingPage(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    auto* performing = new QLabel(Product("Performing uninstall of the %s..."), this);
    performing->setWordWrap(true);
    layout->addWidget(performing);
    auto* box = new QGroupBox("Removing File:", this);
    auto* boxLayout = new QVBoxLayout(box);
    // The wizard reaches m_file and m_bar through CurrentFile and Bar and updates them from the
    // worker's signals.
    m_file = new CPathLabel(box);
    boxLayout->addWidget(m_file);
    m_bar = new QProgressBar(box);
    // The bar's range is set later from byte counts, so no percentage text is shown.
    m_bar->setTextVisible(false);
    boxLayout->addWidget(m_bar);
    layout->addWidget(box);
    layout->addStretch(1);
}

}  // namespace setup
