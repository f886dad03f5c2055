#pragma once
// A dialog that remembers its size in the profile: section "%x" of its template number,
// keys "CX" and "CY". The size is restored (not the position) when both are non-zero,
// and written when the dialog is destroyed after the user resized it at least once.

#include <QDialog>

class CMyResizingDialog : public QDialog {
public:
    explicit CMyResizingDialog(int templateId, QWidget* parent = nullptr);
    ~CMyResizingDialog() override;

    static QString SectionName(int templateId) { return QString::number(templateId, 16); }
    int TemplateId() const { return m_nTemplateId; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int m_nTemplateId;
    bool m_bRestored = false;
    bool m_bSized = false;     // the first size was recorded
    bool m_bResized = false;   // resized after the first size
};
