#include "app/logging.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "app/vexo_app.h"
#include "platform/named_mutex.h"
#include "platform/system.h"
#include "platform/window_table.h"

namespace {

constexpr std::uint64_t LOG_FILE_LIMIT = 1000000;
// Rows posted to the log window and not shown yet; beyond this a worker's rows are left
// out (and counted) rather than waited for.
constexpr int LOG_WINDOW_QUEUE_LIMIT = 20000;
std::atomic<int> g_nQueuedRows{0};
std::atomic<int> g_nLeftOutRows{0};

// A row on its way to the log window; it leaves the queue when it is shown or dropped.
class CQueuedLogRow : public LogRowPayload {
public:
    CQueuedLogRow(std::string source, std::string text) : LogRowPayload(std::move(source), std::move(text))
    {
        ++g_nQueuedRows;
    }
    ~CQueuedLogRow() override { --g_nQueuedRows; }
};

// The user-interface thread shows its rows at once; a worker posts them in order and
// never waits for the window.
bool AppendRow(platform::HWND window, const std::string& source, const std::string& text)
{
    platform::Message msg;
    msg.message = LVM_APPEND_LOG_ROW;
    if (platform::IsUiThread()) {
        msg.payload = std::make_unique<LogRowPayload>(source, text);
        platform::SendMessage(window, msg);
        return true;
    }
    if (g_nQueuedRows.load() >= LOG_WINDOW_QUEUE_LIMIT) {
        ++g_nLeftOutRows;
        return false;
    }
    if (const int leftOut = g_nLeftOutRows.exchange(0); leftOut > 0)
        platform::PostMessage(window, LVM_APPEND_LOG_ROW, 0, 0,
                              std::make_unique<CQueuedLogRow>(
                                  "Korvalo", std::to_string(leftOut) + " log lines were left out of this window (the log files have them)"));
    return platform::PostMessage(window, LVM_APPEND_LOG_ROW, 0, 0, std::make_unique<CQueuedLogRow>(source, text));
}

}  // namespace

bool CAppLogSink::WriteLine(const std::string& text, const std::string& fileName)
{
    CVexoApp* app = &m_app;
    if (app->m_csLogsDir.empty())
        return false;
    // The line is stamped once the file is this writer's: its lines keep the order of their times.
    return m_files.Append(app->m_csLogsDir + fileName, [&text] { return FormatLogLine(text); }, LOG_FILE_LIMIT);
}

bool CAppLogSink::ShowInLogWindow(const std::string& text, const std::string& source)
{
    CVexoApp* app = &m_app;
    if (!platform::IsWindow(app->m_hwndLogWindow))
        return false;
    platform::NamedMutex protect("ProtectFindResult");
    std::lock_guard lock(protect);
    if (app->m_bClosing || !platform::IsWindow(app->m_hwndLogWindow))
        return false;
    if (text.find("\r\n") == std::string::npos)
        return false;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        if (!AppendRow(app->m_hwndLogWindow, source, text.substr(start, end - start)))
            break;
    return true;
}
