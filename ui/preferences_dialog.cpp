/*
 * Reads and writes the user's preferences in the profile's Preferences group, and builds the
 * dialog that edits them together with the desktop settings. Load reads each key with a default
 * and clamps the counts into the ranges the dialog's spin boxes accept; Save writes the same keys
 * back. The constructor fills the widgets from a CPreferences and a CDesktopSettings. While the
 * folder or a speed box is invalid, accept refuses OK and shows why in an error line. Preferences
 * and DesktopSettings read the widgets back into new values for the caller to store.
 */
#include "ui/preferences_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <algorithm>

#include "app/transfer_settings.h"
#include "base/rate_limit.h"
#include "ui/profile.h"

namespace {

// Load and Save both put every key in this one INI section, so the two must use the same name or
// saved values are never found again.
const char* const GROUP = "Preferences";
// As many as there are worker slots.
constexpr int MAX_CONNECTIONS_PER_SERVER = 10;

// Falls back to the home folder when Qt reports no writable download location, since
// writableLocation then returns an empty string.
QString DesktopDownloadFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return folder.isEmpty() ? QDir::homePath() : folder;
}

}  // namespace

// A key missing from the profile yields its default: true for update checks, 0 for the counts,
// limits and time-out, and an empty folder that DownloadFolder resolves later.
// nConnectionsPerDownload is not read here and keeps its struct default.
CPreferences CPreferences::Load()
{
    auto profile = OpenProfile();
    profile->beginGroup(QString::fromLatin1(GROUP));
    CPreferences preferences;
    preferences.csDownloadFolder = profile->value(QStringLiteral("DownloadFolder")).toString();
    preferences.bCheckForUpdates = profile->value(QStringLiteral("CheckForUpdates"), true).toBool();
    // Clamped to 0..MAX_CONNECTIONS_PER_SERVER, so a hand-edited profile cannot give the spin box
    // an out-of-range value. For example, 25 becomes 10 and -3 becomes 0.
    preferences.nConnectionsPerServer = std::clamp(profile->value(QStringLiteral("ConnectionsPerServer"), 0).toInt(), 0,
                                                   MAX_CONNECTIONS_PER_SERVER);
    // toULongLong yields 0, meaning no limit, for a value it cannot convert.
    preferences.qwDownloadLimit = profile->value(QStringLiteral("DownloadLimit"), 0).toULongLong();
    preferences.qwUploadLimit = profile->value(QStringLiteral("UploadLimit"), 0).toULongLong();
    // Clamped to the same 0..MAX_TIMEOUT_SECONDS range as the time-out spin box; 0 keeps each
    // protocol's own time-out.
    preferences.nTimeOutSeconds = std::clamp(profile->value(QStringLiteral("TimeOut"), 0).toInt(), 0,
                                             static_cast<int>(MAX_TIMEOUT_SECONDS));
    profile->endGroup();
    return preferences;
}

// Writes every profile-held field, an empty folder included, so switching back to the desktop's
// folder overwrites an earlier explicit choice. The QSettings object is destroyed when the call
// returns, and it writes out its changes then.
void CPreferences::Save() const
{
    auto profile = OpenProfile();
    profile->beginGroup(QString::fromLatin1(GROUP));
    profile->setValue(QStringLiteral("DownloadFolder"), csDownloadFolder);
    profile->setValue(QStringLiteral("CheckForUpdates"), bCheckForUpdates);
    profile->setValue(QStringLiteral("ConnectionsPerServer"), nConnectionsPerServer);
    profile->setValue(QStringLiteral("DownloadLimit"), qwDownloadLimit);
    profile->setValue(QStringLiteral("UploadLimit"), qwUploadLimit);
    profile->setValue(QStringLiteral("TimeOut"), nTimeOutSeconds);
    profile->endGroup();
}

// An empty choice is resolved on each call, so it follows the platform's download location if that
// changes.
QString CPreferences::DownloadFolder() const
{
    return csDownloadFolder.isEmpty() ? DesktopDownloadFolder() : csDownloadFolder;
}

// Reads the profile afresh on each call, so a Save made since then is seen at once.
QString PreferredDownloadFolder() { return CPreferences::Load().DownloadFolder(); }

// Stacks five groups (Downloads, Speed, Servers, Updates, Desktop), then the hidden error line and
// the OK/Cancel buttons. All widgets are children of the dialog, which deletes them with itself.
CPreferencesDialog::CPreferencesDialog(const CPreferences& preferences, QWidget* parent, const CDesktopSettings& desktop)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Preferences"));
    setObjectName(QStringLiteral("Preferences"));
    setProperty("korvaloHelpTopic", QStringLiteral("MDIWindows.htm"));

    auto* downloads = new QGroupBox(QStringLiteral("Downloads"), this);
    // Shows the folder in effect rather than the raw stored value, so an empty preference appears
    // as the desktop's folder. Preferences() turns that path back into empty.
    m_pFolder = new QLineEdit(preferences.DownloadFolder(), downloads);
    m_pFolder->setObjectName(QStringLiteral("DownloadFolder"));
    // Wide enough for about 48 average characters, so a typical path shows without scrolling.
    m_pFolder->setMinimumWidth(fontMetrics().averageCharWidth() * 48);
    auto* browse = new QPushButton(QStringLiteral("&Browse..."), downloads);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(m_pFolder, 1);
    folderRow->addWidget(browse);
    auto* downloadsLayout = new QVBoxLayout(downloads);
    auto* folderLabel = new QLabel(QStringLiteral("&Save downloads in:"), downloads);
    folderLabel->setBuddy(m_pFolder);
    downloadsLayout->addWidget(folderLabel);
    downloadsLayout->addLayout(folderRow);
    auto* folderNote = new QLabel(QStringLiteral("Download, Add URL and search results save here."), downloads);
    folderNote->setEnabled(false);
    downloadsLayout->addWidget(folderNote);
    // The chooser starts at whatever the box holds. Cancelling returns an empty string, which
    // leaves the box unchanged.
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Directory"), m_pFolder->text());
        if (!chosen.isEmpty())
            m_pFolder->setText(chosen);
    });

    auto* connectionsRow = new QHBoxLayout;
    m_pConnections = new QSpinBox(downloads);
    m_pConnections->setObjectName(QStringLiteral("ConnectionsPerServer"));
    // Through the special value text, 0 shows as "no limit", matching 0 in nConnectionsPerServer.
    m_pConnections->setRange(0, MAX_CONNECTIONS_PER_SERVER);
    m_pConnections->setSpecialValueText(QStringLiteral("no limit"));
    m_pConnections->setValue(preferences.nConnectionsPerServer);
    auto* connectionsLabel = new QLabel(QStringLiteral("C&onnections per server:"), downloads);
    connectionsLabel->setBuddy(m_pConnections);
    connectionsRow->addWidget(connectionsLabel);
    connectionsRow->addWidget(m_pConnections);
    connectionsRow->addStretch(1);
    downloadsLayout->addLayout(connectionsRow);
    auto* connectionsNote = new QLabel(QStringLiteral("Transfers beyond it wait in the queue; ten run at most in all."), downloads);
    connectionsNote->setEnabled(false);
    downloadsLayout->addWidget(connectionsNote);

    m_pSpeed = new QGroupBox(QStringLiteral("Speed"), this);
    m_pSpeed->setObjectName(QStringLiteral("Speed"));
    // A zero rate leaves the box empty, so the "No limit" placeholder shows. Other rates are
    // formatted by FormatRate, and Preferences() parses the box with ParseRate.
    auto limitBox = [this](quint64 rate, const char* name) {
        auto* box = new QLineEdit(rate ? QString::fromStdString(FormatRate(rate)) : QString(), m_pSpeed);
        box->setObjectName(QString::fromLatin1(name));
        box->setPlaceholderText(QStringLiteral("No limit"));
        box->setMaximumWidth(fontMetrics().averageCharWidth() * 14);
        return box;
    };
    m_pDownloadLimit = limitBox(preferences.qwDownloadLimit, "DownloadLimit");
    m_pUploadLimit = limitBox(preferences.qwUploadLimit, "UploadLimit");
    auto* speedLayout = new QFormLayout(m_pSpeed);
    // Each row is a label whose mnemonic focuses the box, then the box, then a unit text that
    // takes the spare width.
    auto addLimitRow = [this, speedLayout](const QString& label, QLineEdit* box, const QString& what) {
        auto* name = new QLabel(label, m_pSpeed);
        name->setBuddy(box);
        auto* row = new QHBoxLayout;
        row->addWidget(box);
        row->addWidget(new QLabel(what, m_pSpeed), 1);
        speedLayout->addRow(name, row);
    };
    addLimitRow(QStringLiteral("&Downloads at most:"), m_pDownloadLimit,
                QStringLiteral("bytes per second, all downloads together"));
    addLimitRow(QStringLiteral("U&ploads at most:"), m_pUploadLimit,
                QStringLiteral("bytes per second, all uploads together"));
    m_pConnectionsPerDownload = new QSpinBox(m_pSpeed);
    m_pConnectionsPerDownload->setObjectName(QStringLiteral("ConnectionsPerDownload"));
    m_pConnectionsPerDownload->setRange(1, MAX_CONNECTIONS_PER_DOWNLOAD);
    // Clamped into the spin box's own 1..MAX_CONNECTIONS_PER_DOWNLOAD range, so a 0 in the passed
    // structure shows as 1.
    m_pConnectionsPerDownload->setValue(std::clamp(preferences.nConnectionsPerDownload, 1, MAX_CONNECTIONS_PER_DOWNLOAD));
    // Sized like the limit boxes so the controls in the Speed group line up.
    m_pConnectionsPerDownload->setFixedWidth(m_pDownloadLimit->maximumWidth());
    {
        // First, so that the note on rates stays under the two limits it explains.
        auto* name = new QLabel(QStringLiteral("Connections per down&load:"), m_pSpeed);
        name->setBuddy(m_pConnectionsPerDownload);
        auto* row = new QHBoxLayout;
        row->addWidget(m_pConnectionsPerDownload);
        row->addWidget(new QLabel(QStringLiteral("at once for a file of 4 MiB or more (1: one)"), m_pSpeed), 1);
        speedLayout->insertRow(0, name, row);
    }
    // Added after the insertRow above, so it stays the last row of the Speed group.
    auto* speedNote = new QLabel(QStringLiteral("K, M and G count 1024, 1024² and 1024³ bytes: 800K, 2M, 1G. "
                                                "Empty: no limit."),
                                 m_pSpeed);
    speedNote->setWordWrap(true);
    speedNote->setEnabled(false);
    speedLayout->addRow(speedNote);

    auto* servers = new QGroupBox(QStringLiteral("Servers"), this);
    m_pTimeOut = new QSpinBox(servers);
    m_pTimeOut->setObjectName(QStringLiteral("TimeOut"));
    m_pTimeOut->setRange(0, static_cast<int>(MAX_TIMEOUT_SECONDS));
    // 0 shows as "default", meaning each protocol's own time-out.
    m_pTimeOut->setSpecialValueText(QStringLiteral("default"));
    m_pTimeOut->setValue(preferences.nTimeOutSeconds);
    m_pTimeOut->setFixedWidth(m_pDownloadLimit->maximumWidth());
    auto* timeOutLabel = new QLabel(QStringLiteral("&Time-out (seconds):"), servers);
    timeOutLabel->setBuddy(m_pTimeOut);
    auto* timeOutRow = new QHBoxLayout;
    timeOutRow->addWidget(timeOutLabel);
    timeOutRow->addWidget(m_pTimeOut);
    timeOutRow->addStretch(1);
    auto* serversLayout = new QVBoxLayout(servers);
    serversLayout->addLayout(timeOutRow);
    auto* timeOutNote = new QLabel(QStringLiteral("A server silent this long is given up (FTP, HTTP and SFTP). "
                                                  "Default: each protocol's own (FTP 30 s, HTTP 5 s for a reply to start, SFTP 60 s)."),
                                   servers);
    timeOutNote->setWordWrap(true);
    timeOutNote->setEnabled(false);
    serversLayout->addWidget(timeOutNote);

    auto* updates = new QGroupBox(QStringLiteral("Updates"), this);
    m_pUpdates = new QCheckBox(QStringLiteral("&Check for a new version at start (every ten days)"), updates);
    m_pUpdates->setObjectName(QStringLiteral("CheckForUpdates"));
    m_pUpdates->setChecked(preferences.bCheckForUpdates);
    auto* updatesLayout = new QVBoxLayout(updates);
    updatesLayout->addWidget(m_pUpdates);

    auto* desktopGroup = new QGroupBox(QStringLiteral("Desktop"), this);
    m_pNotifications = new QCheckBox(QStringLiteral("Show a &notice when a transfer ends"), desktopGroup);
    m_pNotifications->setObjectName(QStringLiteral("DesktopNotifications"));
    m_pNotifications->setChecked(desktop.bNotifications);
    m_pPreventSleep = new QCheckBox(QStringLiteral("&Keep the computer awake while transfers run"), desktopGroup);
    m_pPreventSleep->setObjectName(QStringLiteral("PreventSleep"));
    m_pPreventSleep->setChecked(desktop.bPreventSleep);
    m_pCloseToTray = new QCheckBox(QStringLiteral("Closing the &window keeps Korvalo in the tray"), desktopGroup);
    m_pCloseToTray->setObjectName(QStringLiteral("CloseToTray"));
    m_pCloseToTray->setChecked(desktop.bCloseToTray);
    auto* desktopLayout = new QVBoxLayout(desktopGroup);
    desktopLayout->addWidget(m_pNotifications);
    desktopLayout->addWidget(m_pPreventSleep);
    desktopLayout->addWidget(m_pCloseToTray);

    // Hidden until accept() finds a problem. Error() returns its text only while it is shown.
    m_pError = new QLabel(this);
    m_pError->setObjectName(QStringLiteral("Error"));
    m_pError->setStyleSheet(QStringLiteral("color: #b00020"));
    m_pError->hide();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(downloads);
    layout->addWidget(m_pSpeed);
    layout->addWidget(servers);
    layout->addWidget(updates);
    layout->addWidget(desktopGroup);
    // The stretch keeps the groups at the top and puts the error line directly above the buttons.
    layout->addStretch(1);
    layout->addWidget(m_pError);
    layout->addWidget(buttons);
}

// Reads every widget into a new CPreferences. A field with no widget keeps its struct default.
CPreferences CPreferencesDialog::Preferences() const
{
    CPreferences preferences;
    // Trimmed and cleaned so that "/home/u/Downloads/" and "/home/u/Downloads" compare equal
    // below.
    const QString folder = QDir::cleanPath(m_pFolder->text().trimmed());
    // The desktop's folder chosen as such stays "the desktop's", so it follows the desktop.
    preferences.csDownloadFolder = folder == QDir::cleanPath(CPreferences().DownloadFolder()) ? QString() : folder;
    preferences.bCheckForUpdates = m_pUpdates->isChecked();
    preferences.nConnectionsPerServer = m_pConnections->value();
    // value_or(0) turns a rate that ParseRate rejects into 0, meaning no limit.
    preferences.qwDownloadLimit = ParseRate(m_pDownloadLimit->text().trimmed().toStdString()).value_or(0);
    preferences.qwUploadLimit = ParseRate(m_pUploadLimit->text().trimmed().toStdString()).value_or(0);
    preferences.nConnectionsPerDownload = m_pConnectionsPerDownload->value();
    preferences.nTimeOutSeconds = m_pTimeOut->value();
    return preferences;
}

CDesktopSettings CPreferencesDialog::DesktopSettings() const
{
    CDesktopSettings desktop;
    desktop.bNotifications = m_pNotifications->isChecked();
    desktop.bPreventSleep = m_pPreventSleep->isChecked();
    desktop.bCloseToTray = m_pCloseToTray->isChecked();
    return desktop;
}

// Checks the folder first, then the download limit, then the upload limit, and stops at the first
// problem. It shows the message, resizes the dialog and focuses the box concerned. Only when every
// check passes does QDialog::accept close the dialog with Accepted.
void CPreferencesDialog::accept()
{
    const QString folder = m_pFolder->text().trimmed();
    const QFileInfo info(folder);
    // The folder must be non-empty, absolute, an existing directory and writable. A bare
    // "Downloads" fails as relative, and the path of an existing file fails isDir.
    if (folder.isEmpty() || !info.isAbsolute() || !info.isDir() || !info.isWritable()) {
        m_pError->setText(QStringLiteral("\"%1\" is not a folder you can write to.").arg(folder));
        m_pError->show();
        adjustSize();   // room for the line, so the groups above keep their height
        m_pFolder->setFocus();
        return;
    }
    for (QLineEdit* box : {m_pDownloadLimit, m_pUploadLimit}) {
        const QString rate = box->text().trimmed();
        // An empty box is allowed and means no limit. Any other text that ParseRate rejects stops
        // OK.
        if (!rate.isEmpty() && !ParseRate(rate.toStdString())) {
            m_pError->setText(QStringLiteral("\"%1\" is not a speed: a number of bytes per second, "
                                             "with K, M or G after it for 1024, 1024² or 1024³.")
                                  .arg(rate));
            m_pError->show();
            adjustSize();
            box->setFocus();
            return;
        }
    }
    QDialog::accept();
}

QString CPreferencesDialog::Error() const { return m_pError->isHidden() ? QString() : m_pError->text(); }
