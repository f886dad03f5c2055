#pragma once
// The in-program help viewer: the HTML topics of the help folder beside the program,
// or the copy built into the program when that folder is missing.

#include "ui/resizing_dialog.h"

class QTextBrowser;

class CHelpViewer : public CMyResizingDialog {
public:
    static constexpr int TEMPLATE_ID = 299;
    // helpIndexPath: the help index file (its folder holds the topics).
    explicit CHelpViewer(const QString& helpIndexPath, QWidget* parent = nullptr);
    // Shows a topic ("TransfersTab.htm"); an empty or unknown topic shows the index.
    void ShowTopic(const QString& topic);
    QString CurrentTopic() const;
    QTextBrowser* Browser() { return m_pBrowser; }

private:
    QString m_csFolder;
    QTextBrowser* m_pBrowser;
};
