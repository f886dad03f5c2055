/*
 * Restores a saved size on the first show and saves the size at destruction, but only after a user
 * resize. showEvent restores the size and marks the size the dialog opens with as the baseline.
 * resizeEvent flags only later changes made while the dialog is visible.
 */
#include "ui/resizing_dialog.h"

#include <QResizeEvent>

#include "ui/profile.h"

CMyResizingDialog::CMyResizingDialog(int templateId, QWidget* parent) : QDialog(parent), m_nTemplateId(templateId)
{
    setSizeGripEnabled(true);
}

CMyResizingDialog::~CMyResizingDialog()
{
    if (!m_bResized)
        return;
    auto profile = OpenProfile();
    profile->beginGroup(SectionName(m_nTemplateId));
    profile->setValue(QStringLiteral("CX"), width());
    profile->setValue(QStringLiteral("CY"), height());
    profile->endGroup();
}

void CMyResizingDialog::showEvent(QShowEvent* event)
{
    // Only the first show reads the profile, so hiding and showing the dialog again keeps its
    // current size.
    if (!m_bRestored) {
        m_bRestored = true;
        auto profile = OpenProfile();
        profile->beginGroup(SectionName(m_nTemplateId));
        const int cx = profile->value(QStringLiteral("CX"), 0).toInt();
        const int cy = profile->value(QStringLiteral("CY"), 0).toInt();
        profile->endGroup();
        if (cx != 0 && cy != 0)
            resize(cx, cy);
    }
    // The size it opens with is the first size; only later changes are the user's.
    m_bSized = true;
    QDialog::showEvent(event);
}

void CMyResizingDialog::resizeEvent(QResizeEvent* event)
{
    // Ignores resizes before the first show, while the dialog is hidden, or when the old size is
    // invalid or unchanged.
    if (m_bSized && isVisible() && event->oldSize().isValid() && event->oldSize() != event->size())
        m_bResized = true;
    QDialog::resizeEvent(event);
}
