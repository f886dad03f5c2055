#pragma once
// The certificate question of interactive connections: who the certificate names, who
// issued it, when it is valid and its SHA-256 fingerprint; trust it once, always, or refuse.

#include <QObject>

#include "net/tls_channel.h"
#include "ui/resizing_dialog.h"

class CdlgCertificate : public CMyResizingDialog {
public:
    static constexpr int TEMPLATE_ID = 298;
    explicit CdlgCertificate(const CCertificateInfo& info, QWidget* parent = nullptr);
    // Runs the dialog; closing it refuses.
    ETrustAnswer Ask();

private:
    ETrustAnswer m_answer = ETrustAnswer::Refuse;
};

// Brings the question from the connection's thread to the user-interface thread; the
// connection waits for the answer, the user interface never waits for the connection.
class CCertificateAsker : public QObject {
public:
    explicit CCertificateAsker(QWidget* dialogParent);
    ~CCertificateAsker() override;
    // Makes this the TLS channel's question for interactive connections.
    void Install();
    // Asks on the user-interface thread; a caller on another thread waits for the answer.
    ETrustAnswer AskFromAnyThread(const CCertificateInfo& info);
    ETrustAnswer Ask(const CCertificateInfo& info);

private:
    QWidget* m_pParent;
    bool m_bInstalled = false;
};
