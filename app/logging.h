#pragma once
// The program's log files and the log window.
//
// Files lie in the logs folder of the running application ("Data/Logs/"). Each line is
// "<text>. TIME=<day>/<month>/<year>   <hour>:<minute>  <second>\r\n" in local time.
// A file over 1000000 bytes is emptied before the next line. Writes to one file are
// serialised across threads and across running instances (a file lock); writes to
// different files do not wait for each other.

#include <cstdint>
#include <string>

#include "base/transfer_log.h"
#include "platform/log_sink.h"
#include "platform/message.h"
#include "platform/open_append_files.h"

class CVexoApp;

// The writer the application installs as the log sink (platform/log_sink.h): files in
// its logs folder, rows in its log window.
class CAppLogSink : public platform::LogSink {
public:
    explicit CAppLogSink(CVexoApp& app) : m_app(app) {}
    bool WriteLine(const std::string& text, const std::string& fileName) override;
    bool ShowInLogWindow(const std::string& text, const std::string& source) override;

private:
    CVexoApp& m_app;
    platform::OpenAppendFiles m_files;
};

// The log window's list takes one row per message: a LogRowPayload in the message, sent
// on the user-interface thread and posted (never waited for) from a worker.
inline constexpr std::uint32_t LVM_APPEND_LOG_ROW = 0x1000 + 200;

class LogRowPayload : public platform::MessagePayload {
public:
    LogRowPayload(std::string source, std::string text) : m_csSource(std::move(source)), m_csText(std::move(text)) {}
    std::string m_csSource;
    std::string m_csText;
};
