#pragma once
// The already-exists question: Overwrite answers ASK_OVERWRITE, Cancel (or closing)
// ASK_CANCEL; the hidden "Synchronize" would answer ASK_SYNCHRONIZE.

#include "ui/resizing_dialog.h"

class QPushButton;

class CdlgAlreadyExists : public CMyResizingDialog {
public:
    static constexpr int TEMPLATE_ID = 150;
    CdlgAlreadyExists(const QString& text, const QString& title, QWidget* parent = nullptr);
    int Answer() const { return m_nAnswer; }
    // Runs the dialog and returns its answer.
    int Ask();

private:
    int m_nAnswer;
};
