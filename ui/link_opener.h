#pragma once
// Opens links handed to the program (on its command line or by a second start): an
// ftp://, ftps:// or sftp:// link in the Navigator (a file's folder when it names a file), an
// http:// or https:// link as a download through the Add URL dialog, where the user
// confirms the folder. Other links are refused with a line in the log.

#include <QString>

class CMainFrame;
class CMainWindow;

enum class ELinkKind { ServerFolder, Download, Unsupported };

ELinkKind LinkKind(const QString& link);
// The Navigator's address for an ftp:// or ftps:// link: the link up to its last "/".
QString NavigatorAddress(const QString& link);
void OpenLink(CMainWindow& window, CMainFrame& frame, const QString& link);
