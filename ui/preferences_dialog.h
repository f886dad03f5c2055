#pragma once
// The settings a user changes, kept in the profile's [Preferences] group, and the
// "Preferences" dialog that edits them with the desktop settings (ui/desktop_settings.h).
//
//     CPreferences prefs = CPreferences::Load();
//     prefs.csDownloadFolder   // where Download, Add URL and search results save files

#include <QDialog>
#include <QString>

#include "base/segment_map.h"
#include "ui/desktop_settings.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;

struct CPreferences {
    // Empty: the desktop's download folder (or the home folder without one).
    QString csDownloadFolder;
    bool bCheckForUpdates = true;
    // At most this many transfers at once against one server; 0: no limit but the ten workers.
    int nConnectionsPerServer = 0;
    // Bytes per second for all downloads and for all uploads together; 0: no limit.
    quint64 qwDownloadLimit = 0;
    quint64 qwUploadLimit = 0;
    // Seconds a server may stay silent before its connection is given up; 0: each
    // protocol's own (app/transfer_settings.h).
    int nTimeOutSeconds = 0;
    // How many connections one download may use (1: one). Kept in the settings store
    // (app/transfer_settings.h), not the profile: Load and Save leave it alone.
    int nConnectionsPerDownload = DEFAULT_CONNECTIONS_PER_DOWNLOAD;

    static CPreferences Load();
    void Save() const;
    // The download folder in effect.
    QString DownloadFolder() const;
};

// The download folder in effect now (the profile's choice or the desktop's).
QString PreferredDownloadFolder();

class CPreferencesDialog : public QDialog {
    Q_OBJECT
public:
    CPreferencesDialog(const CPreferences& preferences, QWidget* parent = nullptr,
                       const CDesktopSettings& desktop = CDesktopSettings());

    // The settings as the dialog shows them.
    CPreferences Preferences() const;
    CDesktopSettings DesktopSettings() const;
    QSpinBox* ConnectionsBox() const { return m_pConnections; }
    QCheckBox* NotificationsBox() const { return m_pNotifications; }
    QCheckBox* PreventSleepBox() const { return m_pPreventSleep; }
    QCheckBox* CloseToTrayBox() const { return m_pCloseToTray; }
    QLineEdit* DownloadFolderBox() const { return m_pFolder; }
    QCheckBox* UpdateCheckBox() const { return m_pUpdates; }
    // The global speed limits (a rate such as 500K or 2M; empty: none).
    QGroupBox* SpeedGroup() const { return m_pSpeed; }
    QLineEdit* DownloadLimitBox() const { return m_pDownloadLimit; }
    QLineEdit* UploadLimitBox() const { return m_pUploadLimit; }
    QSpinBox* ConnectionsPerDownloadBox() const { return m_pConnectionsPerDownload; }
    QSpinBox* TimeOutBox() const { return m_pTimeOut; }
    // Why OK was refused, empty when it was not.
    QString Error() const;

    void accept() override;

private:
    QLineEdit* m_pFolder;
    QCheckBox* m_pUpdates;
    QSpinBox* m_pConnections;
    QCheckBox* m_pNotifications;
    QCheckBox* m_pPreventSleep;
    QCheckBox* m_pCloseToTray;
    QGroupBox* m_pSpeed;
    QLineEdit* m_pDownloadLimit;
    QLineEdit* m_pUploadLimit;
    QSpinBox* m_pConnectionsPerDownload;
    QSpinBox* m_pTimeOut;
    QLabel* m_pError;
};
