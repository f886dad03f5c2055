/*
 * Asks the user whether to trust a server certificate or SSH host key that could not be verified,
 * and carries that question from whatever thread the connection runs on to the user-interface
 * thread. CdlgCertificate builds one of three layouts from CCertificateInfo: a changed host key
 * that can only be closed, an unknown SSH host key, or a TLS certificate with owner, issuer and
 * validity dates. CCertificateAsker::Install registers a callback with CTlsSettings that goes
 * through AskOnUiThread, which runs Ask on the application object's thread while the calling
 * thread waits. Ask shows the dialog and records a trust-once answer for the rest of the run, and
 * the destructor clears the callback if Install ran.
 */
#include "ui/certificate_dialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>


namespace {

// Builds a value label that can be selected with the mouse for copying and that wraps long values
// such as subjects and issuers.
QLabel* Field(const std::string& text, QWidget* parent)
{
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

}  // namespace

CdlgCertificate::CdlgCertificate(const CCertificateInfo& info, QWidget* parent) : CMyResizingDialog(TEMPLATE_ID, parent)
{
    setObjectName(QStringLiteral("CertificateDialog"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // Made before the branches because every layout shows the fingerprint, under a row title that
    // depends on the case.
    QLabel* fingerprint = Field(info.csFingerprint, this);
    fingerprint->setFont(QFont(QStringLiteral("Monospace")));
    QString question;
    if (info.bHostKeyChanged) {
        setWindowTitle(QStringLiteral("Host key changed"));
        // For a changed host key the connection's error text is the whole question, with no host
        // name or prompt added.
        question = QString::fromStdString(info.csError);
        form->addRow(QStringLiteral("Key type:"), Field(info.csKeyType, this));
        form->addRow(QStringLiteral("Fingerprint:"), fingerprint);
    } else if (info.bSshHostKey) {
        setWindowTitle(QStringLiteral("Unknown host key"));
        question = QStringLiteral("The server %1 is not known: %2.\n"
                                  "Compare the fingerprint below with the one the server's administrator gives "
                                  "you. Do you trust this host key?")
                       .arg(QString::fromStdString(info.csHost), QString::fromStdString(info.csError));
        form->addRow(QStringLiteral("Key type:"), Field(info.csKeyType, this));
        form->addRow(QStringLiteral("Fingerprint:"), fingerprint);
    } else {
        setWindowTitle(QStringLiteral("Certificate"));
        question = QStringLiteral("The certificate of %1 could not be verified: %2\n"
                                  "Do you trust this certificate?")
                       .arg(QString::fromStdString(info.csHost), QString::fromStdString(info.csError));
        form->addRow(QStringLiteral("Owner:"), Field(info.csSubject, this));
        form->addRow(QStringLiteral("Issuer:"), Field(info.csIssuer, this));
        form->addRow(QStringLiteral("Valid from:"), Field(info.csNotBefore, this));
        form->addRow(QStringLiteral("Valid until:"), Field(info.csNotAfter, this));
        form->addRow(QStringLiteral("SHA-256:"), fingerprint);
    }
    auto* intro = new QLabel(question, this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(this);
    if (info.bHostKeyChanged) {
        // Nothing to trust here: the warning is read and closed.
        intro->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
        // A single button with no accept path, so a changed key can only end in Refuse.
        auto* close = buttons->addButton(QStringLiteral("&Close"), QDialogButtonBox::RejectRole);
        close->setDefault(true);
        connect(close, &QPushButton::clicked, this, [this] { m_answer = ETrustAnswer::Refuse; reject(); });
        layout->addWidget(buttons);
        resize(560, 280);
        // Returns before the trust buttons are made, so a changed key never offers Trust once or
        // Trust always.
        return;
    }
    auto* once = buttons->addButton(QStringLiteral("Trust &once"), QDialogButtonBox::AcceptRole);
    auto* always = buttons->addButton(
        info.bSshHostKey ? QStringLiteral("Trust &always (add to known_hosts)") : QStringLiteral("Trust &always"),
        QDialogButtonBox::AcceptRole);
    auto* refuse = buttons->addButton(QStringLiteral("&Refuse"), QDialogButtonBox::RejectRole);
    // Refuse is the default button, so pressing Enter without choosing refuses.
    refuse->setDefault(true);
    connect(once, &QPushButton::clicked, this, [this] { m_answer = ETrustAnswer::TrustOnce; accept(); });
    connect(always, &QPushButton::clicked, this, [this] { m_answer = ETrustAnswer::TrustAlways; accept(); });
    connect(refuse, &QPushButton::clicked, this, [this] { m_answer = ETrustAnswer::Refuse; reject(); });
    layout->addWidget(buttons);
    resize(520, 260);
}

ETrustAnswer CdlgCertificate::Ask()
{
    // Reset before each run, so that closing with Escape or the title bar, which rejects without
    // any button's handler, answers Refuse even if the dialog was asked before.
    m_answer = ETrustAnswer::Refuse;
    exec();
    return m_answer;
}

CCertificateAsker::CCertificateAsker(QWidget* dialogParent) : m_pParent(dialogParent) {}

CCertificateAsker::~CCertificateAsker()
{
    // Only an asker that installed itself clears the TLS callback.
    if (m_bInstalled)
        CTlsSettings::SetCertificateQuestion(nullptr);
}

namespace {

// The question travels to the application object, which lives as long as the process;
// only there, on the user-interface thread, is the asker looked at, so an asker that
// went away meanwhile refuses instead of being used from another thread.
ETrustAnswer AskOnUiThread(const QPointer<CCertificateAsker>& asker, const CCertificateInfo& info)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return ETrustAnswer::Refuse;
    // Already on the user-interface thread, the asker is called directly, because a blocking
    // queued call to the current thread would wait on itself forever.
    if (QThread::currentThread() == application->thread())
        return asker ? asker->Ask(info) : ETrustAnswer::Refuse;
    // Stays Refuse when the asker is gone by the time the queued call runs.
    ETrustAnswer answer = ETrustAnswer::Refuse;
    // The connection's thread waits here; the user-interface thread stays free.
    QMetaObject::invokeMethod(
        application, [&asker, &info, &answer] {
            if (asker)
                answer = asker->Ask(info);
        },
        Qt::BlockingQueuedConnection);
    return answer;
}

}  // namespace

void CCertificateAsker::Install()
{
    m_bInstalled = true;
    const QPointer<CCertificateAsker> self(this);
    // The callback holds a QPointer rather than the raw this, so a question asked after the asker
    // is deleted finds it null and refuses.
    CTlsSettings::SetCertificateQuestion([self](const CCertificateInfo& info) { return AskOnUiThread(self, info); });
}

ETrustAnswer CCertificateAsker::AskFromAnyThread(const CCertificateInfo& info)
{
    return AskOnUiThread(QPointer<CCertificateAsker>(this), info);
}

ETrustAnswer CCertificateAsker::Ask(const CCertificateInfo& info)
{
    CdlgCertificate dialog(info, m_pParent);
    const ETrustAnswer answer = dialog.Ask();
    // "Trust once" holds for the rest of this run: the transfers started from the pane
    // connect to the same server without a question of their own.
    if (answer == ETrustAnswer::TrustOnce)
        CTlsSettings::TrustForThisRun(info.csFingerprint, info.csHost);
    return answer;
}
