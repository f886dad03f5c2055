/*
 * Sorts links by scheme and opens them. ftp, ftps and sftp links go to the Navigator panel at
 * NavigatorAddress. http and https links go through the Add URL dialog, and on acceptance a resume
 * request carrying the transfer record is sent to the main frame. Any other link only produces a
 * log line. Logged links have their password removed.
 */
#include "ui/link_opener.h"

#include <QDir>
#include <QStandardPaths>
#include <QUrl>

#include <memory>

#include "app/main_frame.h"
#include "net/messages.h"
#include "platform/window_table.h"
#include "ui/add_url_dialog.h"
#include "ui/desktop_log.h"
#include "ui/main_window.h"
#include "ui/navigator.h"

ELinkKind LinkKind(const QString& link)
{
    const QString scheme = QUrl(link).scheme().toLower();
    if (scheme == QLatin1String("ftp") || scheme == QLatin1String("ftps") || scheme == QLatin1String("sftp"))
        return ELinkKind::ServerFolder;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return ELinkKind::Download;
    return ELinkKind::Unsupported;
}

QString NavigatorAddress(const QString& link)
{
    const qsizetype hostStart = link.indexOf(QLatin1String("://")) + 3;
    const qsizetype pathStart = link.indexOf(QLatin1Char('/'), hostStart);
    if (pathStart < 0)
        return link + QLatin1Char('/');
    return link.left(link.lastIndexOf(QLatin1Char('/')) + 1);
}

void OpenLink(CMainWindow& window, CMainFrame& frame, const QString& link)
{
    // This form is used only in log lines, so a password in the link never reaches the log.
    const std::string shown = QUrl(link).toDisplayString(QUrl::RemovePassword).toStdString();
    switch (LinkKind(link)) {
    case ELinkKind::ServerFolder: {
        DesktopLog("Opening the link " + shown + " in the Navigator");
        window.ShowPanel(QStringLiteral("Navigator"));
        if (CdlgNavigator* navigator = window.NavigatorPanel())
            navigator->Go(NavigatorAddress(link).toStdString());
        else
            DesktopLog("The link " + shown + " was not opened: the Navigator is not available");
        return;
    }
    case ELinkKind::Download: {
        DesktopLog("Opening the link " + shown + " as a download");
        // The dialog starts at the standard Downloads folder, or at the home folder when there is
        // none.
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (folder.isEmpty())
            folder = QDir::homePath();
        CAddUrlDialog dialog(&window, folder);
        dialog.SetUrl(link);
        // If the dialog is cancelled, nothing is shown or sent.
        if (dialog.exec() != QDialog::Accepted)
            return;
        window.ShowPanel(QStringLiteral("Transfers"));
        platform::Message resume;
        resume.message = WM_RESUME_REQUEST;
        resume.lParam = 1;
        // The message owns a copy of the dialog's record as its payload.
        resume.payload = std::make_unique<CTransferRecord>(dialog.Record());
        platform::SendMessage(frame.m_hWnd, resume);
        return;
    }
    case ELinkKind::Unsupported:
        DesktopLog("The link " + shown + " was not opened: Korvalo opens ftp, ftps, sftp, http and https links");
        return;
    }
}
