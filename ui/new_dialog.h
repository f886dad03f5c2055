#pragma once
// The "New" dialog: one check box per panel kind. Kinds that are open are checked and
// disabled; checking a closed kind marks it pending and counts one window to open.
// Unchecking, or cancelling, gives the kind back its closed flag, so a kind the user
// changed their mind about is never opened in place of another.

#include <QCheckBox>
#include <QSet>

#include <vector>

#include "ui/panel_flags.h"
#include "ui/resizing_dialog.h"

class CdlgNew : public CMyResizingDialog {
public:
    static constexpr int TEMPLATE_ID = 151;
    // available: the kinds this program can open; the others stay unchecked and disabled.
    CdlgNew(CPanelFlags& flags, const QSet<EPanelKind>& available, QWidget* parent = nullptr);
    // The number of windows OK opens.
    int Count() const { return m_nCount; }
    QCheckBox* Box(EPanelKind kind) const;

    void done(int result) override;

private:
    struct CBox {
        EPanelKind kind;
        QCheckBox* box;
    };
    CPanelFlags& m_flags;
    std::vector<CBox> m_boxes;
    int m_nCount = 0;
};
