#pragma once
// The small dialogs of an explorer pane: the authorizing dialog of a refused login, the
// name of a new folder, the destination of "Copy to...", and the already-exists question
// for a host that set no answer of its own.

#include <QDialog>

#include <string>

class QLineEdit;

// "Entry": user name and password for a server that refused the login. The refused
// password is not offered again: the user types it anew.
class CAuthorizeDialog : public QDialog {
public:
    CAuthorizeDialog(const std::string& server, const std::string& user, QWidget* parent = nullptr);
    std::string User() const;
    std::string Password() const;

private:
    QLineEdit* m_pUser = nullptr;
    QLineEdit* m_pPassword = nullptr;
};

// The name of a new folder.
class CMakeDirDialog : public QDialog {
public:
    explicit CMakeDirDialog(QWidget* parent = nullptr);
    std::string Name() const;

private:
    QLineEdit* m_pName = nullptr;
};

// "Copy to...": a server address or a local folder.
class CCopyToDialog : public QDialog {
public:
    CCopyToDialog(const std::string& destination, QWidget* parent = nullptr);
    // After OK: the destination with its trailing "/", and its protocol ("FILE" for a
    // local folder, the scheme in upper case for a server address).
    std::string Destination() const;
    std::string Protocol() const;

private:
    QLineEdit* m_pDestination = nullptr;
};

