/*
 * Builds the "New" dialog's check boxes and writes each toggle straight into the caller's
 * CPanelFlags while counting the kinds checked. Because the flags change as the user clicks,
 * done() puts them back on any close but OK, so only an accepted dialog leaves kinds marked
 * PENDING.
 */
#include "ui/new_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

CdlgNew::CdlgNew(CPanelFlags& flags, const QSet<EPanelKind>& available, QWidget* parent)
    : CMyResizingDialog(TEMPLATE_ID, parent), m_flags(flags)
{
    setWindowTitle(QStringLiteral("New"));
    setObjectName(QStringLiteral("NewDialog"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("What document you want to open?"), this));
    for (EPanelKind kind : {EPanelKind::Navigator, EPanelKind::Transfers, EPanelKind::FindResult, EPanelKind::SiteManager}) {
        auto* box = new QCheckBox(CPanelFlags::Title(kind), this);
        if (!available.contains(kind)) {
            box->setEnabled(false);
        } else if (flags.Get(kind) != CPanelFlags::CLOSED) {
            // This box is checked before the toggled connection below exists, so an open kind
            // neither becomes PENDING nor adds to the count.
            box->setChecked(true);
            box->setEnabled(false);
        }
        connect(box, &QCheckBox::toggled, this, [this, kind](bool checked) {
            m_flags.Set(kind, checked ? CPanelFlags::PENDING : CPanelFlags::CLOSED);
            // Checking and then unchecking a box leaves the kind CLOSED and the count where it
            // was.
            m_nCount += checked ? 1 : -1;
        });
        layout->addWidget(box);
        m_boxes.push_back({kind, box});
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

QCheckBox* CdlgNew::Box(EPanelKind kind) const
{
    for (const CBox& box : m_boxes)
        if (box.kind == kind)
            return box.box;
    return nullptr;
}

void CdlgNew::done(int result)
{
    // Any result but Accepted, such as Cancel or Escape, lands here. Boxes still enabled and
    // checked are the ones a toggle set to PENDING, so they go back to CLOSED. Disabled boxes
    // belong to open or unavailable kinds and are left alone.
    if (result != QDialog::Accepted) {
        for (const CBox& box : m_boxes)
            if (box.box->isEnabled() && box.box->isChecked())
                m_flags.Set(box.kind, CPanelFlags::CLOSED);
        m_nCount = 0;
    }
    CMyResizingDialog::done(result);
}
