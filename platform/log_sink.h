#pragma once
// Where the program's log lines go. Every layer writes through these functions; the
// application installs the writer of its log files and its log window when it starts
// (app/logging.h). Until then, and after it ends, lines are dropped and the functions
// return false.

#include <string>

namespace platform {

class LogSink {
public:
    virtual ~LogSink() = default;
    // fileName is relative to the logs folder. True when the line was written.
    virtual bool WriteLine(const std::string& text, const std::string& fileName) = 0;
    // Shows each complete ("\r\n"-terminated) line of text as a row of the log window.
    virtual bool ShowInLogWindow(const std::string& text, const std::string& source) = 0;
};

// Installs sink (nullptr: none) and returns the one it replaces. The installer keeps the
// sink alive until it installs another.
LogSink* SetLogSink(LogSink* sink);
// Removes sink when it is the one installed.
void ClearLogSink(LogSink* sink);

}  // namespace platform

inline constexpr const char* MAIN_LOG_FILE = "Korvalo.log";

// Formats one log line as it is written to a file (cut to 9999 bytes, keeping its line
// end): "<text>. TIME=<day>/<month>/<year>   <hour>:<minute>  <second>\r\n", local time.
std::string FormatLogLine(const std::string& text);

// fileName is relative to the logs folder. True when the line was written.
bool WriteLogLine(const std::string& text, const std::string& fileName);

// Shows each complete ("\r\n"-terminated) line of text as a row of the log window.
bool AddToLogWindow(const std::string& text, const std::string& source);

// A file name that stays inside the logs folder: "/" becomes "_", control characters (NUL,
// CR, LF, ...) are dropped, and "", "." and ".." get a leading "_".
std::string SafeLogFileName(const std::string& name);
