#pragma once
// The small question of the update check: a caption, a centred question, OK and Cancel.
// exec() gives QDialog::Accepted for OK; Cancel and closing the window give Rejected.
//
//     CdlgQueryUpdate dialog(parent, "Quick Update", text);
//     if (dialog.exec() == QDialog::Accepted) ...

#include <QDialog>
#include <string>

class QLabel;

class CdlgQueryUpdate : public QDialog {
    Q_OBJECT
public:
    CdlgQueryUpdate(QWidget* parent, const std::string& caption, const std::string& question);

    QString Question() const;

    // The answer as the update check asks for it (CUpdateCheck::Question): true for OK.
    static bool Ask(QWidget* parent, const std::string& caption, const std::string& question);

private:
    QLabel* m_pText;
};
