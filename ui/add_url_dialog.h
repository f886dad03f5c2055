#pragma once
// "Add URL…": an HTTP or HTTPS address, the folder to save into and, optionally, a file
// name of the user's (otherwise the last part of the address). OK is taken only with a
// usable address, name and folder; what is wrong is said in the dialog itself. After
// exec() gives Accepted, Record() is the download to hand to the main frame like any
// transfer.

#include <QDialog>
#include <string>

#include "base/transfer_record.h"

class QLabel;
class QLineEdit;
class QPushButton;

class CAddUrlDialog : public QDialog {
    Q_OBJECT
public:
    // folder: proposed destination folder.
    CAddUrlDialog(QWidget* parent, const QString& folder);

    void SetUrl(const QString& url);
    const CTransferRecord& Record() const { return m_record; }
    // The text shown for the last refused OK, empty when none.
    QString Error() const;

    void accept() override;

private:
    void ChooseFolder();
    bool Validate(std::string& error);

    QLineEdit* m_pUrl;
    QLineEdit* m_pName;
    QLineEdit* m_pFolder;
    QPushButton* m_pBrowse;
    QLabel* m_pError;
    CTransferRecord m_record;
};
