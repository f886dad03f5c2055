#pragma once
// The update check: at most once a run, when the last offer is more than ten days old,
// it downloads the description "update.txt" from the update server's folder "update";
// when the date in it is not older than the last update run it offers the updater, and
// once that has arrived asks whether to start it. A started updater ends the program at
// once with exit code 0. Both downloads run on HTTP workers over verified TLS; every step
// runs on the user-interface thread.

#include <cstdint>
#include <functional>
#include <string>

#include "base/transfer_record.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/window_table.h"

// The update server's address: the value "UpdateServer" under "Software\Korvalo", this
// default when it is missing.
inline constexpr const char* UPDATE_SERVER_VALUE = "UpdateServer";
inline constexpr const char* DEFAULT_UPDATE_SERVER = "https://updates.korvalo.org";

inline constexpr const char* UPDATE_CAPTION = "Quick Update";
inline constexpr const char* UPDATE_OFFER_TEXT = "Would you like to start downloading the Quick Update setup file?";
inline constexpr const char* UPDATE_RUN_TEXT = "Would you like to start the Quick Update?\"";

std::string UpdateServerAddress(const platform::Registry& registry);

// The date after the first colon of a description, "month.day.year" (white space before
// the month and around the year ignored), as a time at 00:00 UTC. False without a colon
// or a valid date.
bool ParseUpdateDate(const std::string& text, std::uint64_t& fileTime);

class CUpdateCheck {
public:
    // True when the user answered OK.
    using Question = std::function<bool(const std::string& caption, const std::string& text)>;
    using WorkerStarter = std::function<platform::StartedThread()>;
    using ProcessStarter = std::function<bool(const std::string& program, const std::string& folder)>;

    // updateDir: the folder of the two files, with a trailing slash; frame: the main
    // frame's window, which the downloads report to.
    CUpdateCheck(platform::Registry& registry, std::string updateDir, platform::HWND frame);

    // Starts the description's download; false when the key "Last Update" had to be
    // created or no worker could be started.
    bool StartUpdateCheck();
    // The description has arrived: true when the updater's download was started.
    bool ProcessUpdateInfo(const CTransferRecord& record);
    bool StartUpdaterDownload();
    // The updater has arrived: asks, starts it and ends the program; false when the user
    // declined, true when it could not be started (the program goes on).
    bool RunUpdater();

    // The record of one of the two downloads.
    CTransferRecord UpdateRecord(const std::string& fileName) const;

    std::function<std::uint64_t()> m_now;
    Question m_ask;                  // empty: every question is answered Cancel
    WorkerStarter m_startWorker;     // an HTTP worker outside the worker slots
    ProcessStarter m_startProcess;   // makes the file executable and starts it
    std::function<void(int)> m_exit; // ends the process at once

private:
    bool StartDownload(const std::string& fileName);
    bool Ask(const char* text);

    platform::Registry& m_registry;
    std::string m_csUpdateDir;
    platform::HWND m_hFrame;
};
