#include "support/folder_log_sink.h"

#include <fstream>
#include <mutex>

namespace testsupport {

namespace {
std::mutex g_writeMutex;
}

CFolderLogSink::CFolderLogSink() { platform::SetLogSink(this); }

CFolderLogSink::~CFolderLogSink() { platform::ClearLogSink(this); }

bool CFolderLogSink::WriteLine(const std::string& text, const std::string& fileName)
{
    if (m_csLogsDir.empty())
        return false;
    std::lock_guard lock(g_writeMutex);
    std::ofstream out(m_csLogsDir + fileName, std::ios::binary | std::ios::app);
    out << FormatLogLine(text);
    return static_cast<bool>(out);
}

}  // namespace testsupport
