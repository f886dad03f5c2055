#include "app/logging.h"

#include <ctime>
#include <mutex>

#include "app/vexo_app.h"
#include "platform/named_mutex.h"
#include "platform/system.h"
#include "platform/window_table.h"

namespace {

constexpr std::uint64_t LOG_FILE_LIMIT = 1000000;
constexpr std::uint32_t LOG_WINDOW_TIMEOUT_MS = 1000;

}  // namespace

bool CAppLogSink::WriteLine(const std::string& text, const std::string& fileName)
{
    CVexoApp* app = &m_app;
    if (app->m_csLogsDir.empty())
        return false;
    platform::NamedMutex logs("Logs Mutex");
    std::lock_guard lock(logs);
    std::string line = FormatLogLine(text);
    return platform::AppendToFileWithLimit(app->m_csLogsDir + fileName, line, LOG_FILE_LIMIT);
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
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        platform::Message msg;
        msg.message = LVM_APPEND_LOG_ROW;
        msg.payload = std::make_unique<LogRowPayload>(source, text.substr(start, end - start));
        if (!platform::SendMessageTimeout(app->m_hwndLogWindow, msg, LOG_WINDOW_TIMEOUT_MS))
            break;
    }
    return true;
}
