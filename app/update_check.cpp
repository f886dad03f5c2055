/*
 * Runs the update sequence as three steps the caller drives in order. StartUpdateCheck opens the
 * update key and posts the description's download to a worker. ProcessUpdateInfo reads the arrived
 * description, compares its date with the stored "Updated" time and, once the user agrees, posts
 * the updater's download. RunUpdater stamps "Data", asks again, starts the updater, stamps
 * "Updated" and ends the process. Each download is one CTransferRecord sent as WM_START_TRANSFER
 * to a thread from m_startWorker. The clock, the questions, the worker and process starts and the
 * exit all go through replaceable function members.
 */
#include "app/update_check.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "app/update_key.h"
#include "app/vexo_app.h"
#include "base/transfer_log.h"
#include "engine/file_list_format.h"
#include "net/messages.h"
#include "platform/log_sink.h"
#include "platform/system.h"

namespace {

constexpr const char* UPDATE_FOLDER = "update";
constexpr const char* DESCRIPTION_FILE = "update.txt";
constexpr const char* UPDATER_FILE = "Updrin";
// Only the description's first 4 KB are read; a larger one is not stored at all.
constexpr std::uint64_t DESCRIPTION_LIMIT = 64 * 1024;

// Strips spaces, tabs, CR and LF from both ends; text made only of those gives an empty string.
std::string Trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t EPOCH_DIFFERENCE = 116444736000000000ULL;

}  // namespace

std::string UpdateServerAddress(const platform::Registry& registry)
{
    auto value = registry.GetString(PROGRAM_KEY, UPDATE_SERVER_VALUE);
    // A stored but empty value counts as missing.
    return value && !value->empty() ? *value : DEFAULT_UPDATE_SERVER;
}

bool ParseUpdateDate(const std::string& text, std::uint64_t& fileTime)
{
    // For "Date:3.14.2024\n" the parts are "3", "14" and "2024", the last after Trim.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string date = text.substr(colon + 1);
    const std::size_t firstDot = date.find('.');
    const std::size_t secondDot = firstDot == std::string::npos ? std::string::npos : date.find('.', firstDot + 1);
    if (secondDot == std::string::npos)
        return false;
    const int month = DecimalValue(date.substr(0, firstDot));
    const int day = DecimalValue(date.substr(firstDot + 1, secondDot - firstDot - 1));
    const int year = DecimalValue(Trim(date.substr(secondDot + 1)));
    const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                          std::chrono::day(static_cast<unsigned>(day))};
    // The month and day are cast to unsigned before they are checked, so negative values are
    // rejected here by the < 1 tests; ok() rejects days such as 2.30. The year range keeps the
    // result within a non-negative int64: 1601-01-01 gives exactly 0.
    if (month < 1 || day < 1 || year < 1601 || year > 30000 || !ymd.ok())
        return false;
    const auto seconds = std::chrono::sys_days(ymd).time_since_epoch();
    // Seconds since 1970 times 10^7 give 100-ns units; adding the difference counts them from
    // 1601, so 1970-01-01 becomes 116444736000000000.
    const std::int64_t units = std::chrono::duration_cast<std::chrono::seconds>(seconds).count() * 10000000LL;
    fileTime = static_cast<std::uint64_t>(units + static_cast<std::int64_t>(EPOCH_DIFFERENCE));
    return true;
}

CUpdateCheck::CUpdateCheck(platform::Registry& registry, std::string updateDir, platform::HWND frame)
    : m_now(platform::FileTimeNow), m_registry(registry), m_csUpdateDir(std::move(updateDir)), m_hFrame(frame)
{
    // The default starter sets mode 0755 first, so a downloaded updater without the execute bit
    // can still be started.
    m_startProcess = [](const std::string& program, const std::string& folder) {
        return ::chmod(program.c_str(), 0755) == 0 && platform::StartProcess(program, {}, folder);
    };
    // std::_Exit ends the process without running destructors or atexit handlers. m_ask and
    // m_startWorker stay empty until set, which makes Ask answer false and StartDownload fail.
    m_exit = [](int code) { std::_Exit(code); };
}

// Both files come over HTTP with TLS into the update folder; only the description gets a size
// limit.
CTransferRecord CUpdateCheck::UpdateRecord(const std::string& fileName) const
{
    CTransferRecord record;
    record.csFileName = fileName;
    record.csAddress = UpdateServerAddress(m_registry);
    record.csFolder = UPDATE_FOLDER;
    record.csProtocol = "HTTP";
    record.csDestinProtocol = "FILE";
    record.csDownloadTo = m_csUpdateDir;
    record.csRealDownloadTo = m_csUpdateDir;
    record.m_hwndRemotePane = m_hFrame;
    record.bSsl = 1;
    if (fileName == DESCRIPTION_FILE)
        record.m_qwSizeLimit = DESCRIPTION_LIMIT;
    return record;
}

bool CUpdateCheck::StartDownload(const std::string& fileName)
{
    if (!m_startWorker)
        return false;
    platform::StartedThread worker = m_startWorker();
    // A thread id of 0 means no worker could be started.
    if (worker.id == 0) {
        WriteLogLine("Update check: no worker could be started for " + fileName, MAIN_LOG_FILE);
        return false;
    }
    auto records = std::make_unique<CTransferRecordArray>();
    records->Add(UpdateRecord(fileName));
    // Ownership of the one-record array moves into the posted message.
    return platform::PostThreadMessage(worker.id, WM_START_TRANSFER, 0, 0, std::move(records));
}

bool CUpdateCheck::StartUpdateCheck()
{
    bool created = false;
    if (!OpenUpdateKey(m_registry, m_now(), created) || created)
        return false;
    return StartDownload(DESCRIPTION_FILE);
}

bool CUpdateCheck::Ask(const char* text) { return m_ask && m_ask(UPDATE_CAPTION, text); }

bool CUpdateCheck::ProcessUpdateInfo(const CTransferRecord& record)
{
    std::ifstream in(record.csDownloadTo + record.csFileName, std::ios::binary);
    if (!in)
        return false;
    // At most 4096 bytes are read, and never more than the record's size; gcount trims the buffer
    // when the file is shorter. A size of 0 leaves the text empty, and the date check then fails.
    std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(record.qwFileSize, 4096)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::uint64_t published = 0;
    if (!ParseUpdateDate(text, published)) {
        WriteLogLine("Update check: the description holds no readable date", MAIN_LOG_FILE);
        return false;
    }
    bool created = false;
    std::uint64_t updated = 0;
    // The lambda runs only when the key opens, and the last update counts as known only when
    // "Updated" holds a time that converts.
    const bool known = OpenUpdateKey(m_registry, m_now(), created) && [&] {
        auto bytes = m_registry.GetBinary(UPDATE_KEY, "Updated");
        return bytes && platform::FileTimeFromBytes(*bytes, updated);
    }();
    // An unknown last update, or a description dated on or after it, goes on to the question.
    if (known && published < updated)
        return false;
    if (!Ask(UPDATE_OFFER_TEXT))
        return false;
    return StartUpdaterDownload();
}

bool CUpdateCheck::StartUpdaterDownload() { return StartDownload(UPDATER_FILE); }

bool CUpdateCheck::RunUpdater()
{
    // The same time is used for both stamps.
    const std::uint64_t now = m_now();
    bool created = false;
    OpenUpdateKey(m_registry, now, created);
    // "Data" is written before the question, so a declined run still records it.
    m_registry.SetBinary(UPDATE_KEY, "Data", platform::FileTimeToBytes(now));
    if (!Ask(UPDATE_RUN_TEXT))
        return false;
    const std::string program = m_csUpdateDir + UPDATER_FILE;
    if (!m_startProcess || !m_startProcess(program, m_csUpdateDir)) {
        WriteLogLine("Update check: the updater " + program + " could not be started", MAIN_LOG_FILE);
        // A failed start returns true and leaves "Updated" unwritten.
        return true;
    }
    // "Updated" is written only after the updater has started, and before the exit, which the
    // default m_exit never returns from.
    m_registry.SetBinary(UPDATE_KEY, "Updated", platform::FileTimeToBytes(now));
    m_exit(0);
    return true;
}
