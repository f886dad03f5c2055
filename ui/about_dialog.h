/*
 * Declares the About box, a resizing dialog built from TEMPLATE_ID.
 */
#pragma once
// The About box.

#include "ui/resizing_dialog.h"

class CdlgAbout : public CMyResizingDialog {
public:
    static constexpr int TEMPLATE_ID = 100;
    explicit CdlgAbout(QWidget* parent = nullptr);
};
