#pragma once
// A log sink for tests below the application: each line is appended to m_csLogsDir +
// the file name, as the program's own writer does; the log window is not there.
// Installed while it lives.

#include <string>

#include "platform/log_sink.h"

namespace testsupport {

class CFolderLogSink : public platform::LogSink {
public:
    CFolderLogSink();
    ~CFolderLogSink() override;
    CFolderLogSink(const CFolderLogSink&) = delete;
    CFolderLogSink& operator=(const CFolderLogSink&) = delete;

    bool WriteLine(const std::string& text, const std::string& fileName) override;
    bool ShowInLogWindow(const std::string&, const std::string&) override { return false; }

    std::string m_csLogsDir;   // with a trailing slash; empty: nothing is written
};

}  // namespace testsupport
