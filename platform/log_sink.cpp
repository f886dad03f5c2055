#include "platform/log_sink.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

constexpr std::size_t LOG_LINE_BUFFER = 10000;

// Length of the longest prefix of text[0, limit) that does not split a UTF-8 sequence.
std::size_t Utf8Cut(const std::string& text, std::size_t limit)
{
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

std::atomic<platform::LogSink*> g_sink{nullptr};

}  // namespace

std::string FormatLogLine(const std::string& text)
{
    // Lines come in bursts within one second: the stamp is made once per second and thread.
    thread_local bool stamped = false;
    thread_local std::time_t stampedAt = 0;
    thread_local char stamp[96] = "";
    const std::time_t now = std::time(nullptr);
    if (!stamped || now != stampedAt) {
        int day = 0, month = 0, year = 0, hour = -1, minute = -1, second = -1;
        std::tm local {};
        if (localtime_r(&now, &local)) {
            day = local.tm_mday;
            month = local.tm_mon + 1;
            year = local.tm_year + 1900;
            hour = local.tm_hour;
            minute = local.tm_min;
            second = local.tm_sec;
        }
        std::snprintf(stamp, sizeof stamp, ". TIME=%i/%i/%i   %i:%i  %i\r\n", day, month, year, hour, minute, second);
        stamped = true;
        stampedAt = now;
    }
    std::string line = text + stamp;
    if (line.size() > LOG_LINE_BUFFER - 1) {
        // An over-long line is cut, but keeps its line end so the file stays line by line.
        line.resize(Utf8Cut(line, LOG_LINE_BUFFER - 3));
        line += "\r\n";
    }
    return line;
}


namespace platform {

LogSink* SetLogSink(LogSink* sink) { return g_sink.exchange(sink); }

void ClearLogSink(LogSink* sink) { g_sink.compare_exchange_strong(sink, nullptr); }

}  // namespace platform

bool WriteLogLine(const std::string& text, const std::string& fileName)
{
    platform::LogSink* sink = g_sink.load();
    return sink && sink->WriteLine(text, fileName);
}

bool AddToLogWindow(const std::string& text, const std::string& source)
{
    platform::LogSink* sink = g_sink.load();
    return sink && sink->ShowInLogWindow(text, source);
}

std::string SafeLogFileName(const std::string& name)
{
    std::string safe;
    for (char c : name) {
        // Control characters (CR and LF among them) are dropped, as in local file names.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            continue;
        safe += c == '/' ? '_' : c;
    }
    if (safe.empty() || safe == "." || safe == "..")
        safe = "_" + safe;
    return safe;
}
