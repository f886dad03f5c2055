/*
 * Writes one line to the main log file and, CRLF-ended, the log window.
 */
#include "ui/desktop_log.h"

#include "platform/log_sink.h"

void DesktopLog(const std::string& text)
{
    WriteLogLine(text, MAIN_LOG_FILE);
    AddToLogWindow(text + "\r\n", "Korvalo");
}
