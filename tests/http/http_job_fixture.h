/*
 * A test fixture that starts a real application instance inside a temporary folder and puts
 * CLastRecordList in place of its transfers window, so every update a worker sends is captured by
 * event. Tests build a record with Download, hand it to the main frame with Run as a resume
 * request, and read the outcome from list.last and FailureText. WaitUntil polls a condition
 * through ServeSendsUntil. WorkersEnded checks every worker slot. TearDown waits for the workers
 * before shutting the application down, and on failure prints each log file.
 */
#pragma once
// A headless application whose main frame runs real HTTP workers, with a stand-in for
// the transfers list that keeps the last record of every event.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_host.h"
#include "app/main_frame.h"
#include "app/vexo_app.h"
#include "base/transfer_record.h"
#include "net/messages.h"
#include "platform/window_table.h"
#include "support/serve_sends.h"
#include "support/temp_folder.h"

namespace testsupport {

class CLastRecordList : public platform::WindowTarget {
public:
    // An update carries a pointer to the record in wParam and the event number in lParam. The
    // record is copied, so list.last keeps its own value per event. WM_TRANSFERS_GET_STATE is
    // answered with -1 and every other message with 0.
    platform::LRESULT WindowProc(platform::Message& msg) override
    {
        if (msg.message == WM_TRANSFERS_UPDATE) {
            auto* record = reinterpret_cast<CTransferRecord*>(msg.wParam);
            last[static_cast<int>(msg.lParam)] = *record;
            ++count[static_cast<int>(msg.lParam)];
            return 1;
        }
        return msg.message == WM_TRANSFERS_GET_STATE ? -1 : 0;
    }
    // True once a complete or a failed event has arrived; Run waits on this together with
    // WorkersEnded.
    bool Ended() const { return count.count(TRANSFER_EVENT_COMPLETE) || count.count(TRANSFER_EVENT_FAILED); }
    // The last record seen for each event, keyed by the event number.
    std::map<int, CTransferRecord> last;
    // How many updates arrived for each event; tests use count() to ask whether an event happened
    // at all.
    std::map<int, int> count;
};

class HttpJobs : public testing::Test {
protected:
    void SetUp() override
    {
        platform::SetUiThread();
        platform::ResetQuit();
        std::filesystem::create_directories(folder / "program");
        std::filesystem::create_directories(folder / "local");
        // The program path and the registry both lie inside the temporary folder, so runs do not
        // share settings.
        app = std::make_unique<CVexoApp>(folder / "program/korvalo", platform::Registry(folder / "registry"));
        ASSERT_TRUE(app->InitInstance(host));
        // Workers send their updates to this handle, which now leads to list.
        app->m_hwndTransfers = platform::RegisterWindow(&list);
        frame = app->MainFrame()->m_hWnd;
    }
    void TearDown() override
    {
        // Waiting first keeps a worker from outliving the application torn down below.
        EXPECT_TRUE(WaitUntil([&] { return WorkersEnded(); }));
        if (HasFailure()) {
            std::error_code ignored;
            // The error_code overload means a missing logs folder yields an empty listing instead
            // of an exception.
            for (const auto& entry : std::filesystem::directory_iterator(app->m_csLogsDir, ignored))
                std::cout << "--- " << entry.path().filename().string() << "\n" << ReadWholeFile(entry.path().string());
        }
        platform::UnregisterWindow(app->m_hwndTransfers);
        app->ExitInstance(0);
        app.reset();
        platform::ResetQuit();
    }
    bool WorkersEnded()
    {
        // A slot counts as running only while it holds a thread handle that has not ended; empty
        // slots are skipped.
        for (int i = 0; i < CWorkerSlotTable::SLOT_COUNT; ++i)
            if (app->m_workerSlots[i].hThread && !app->m_workerSlots[i].hThread.HasEnded())
                return false;
        return true;
    }
    bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        return testsupport::ServeSendsUntil(done, limit);
    }
    std::string Local() const { return folder / "local/"; }

    // A download as "Add URL" makes it.
    CTransferRecord Download(const std::string& url, const std::string& name) const
    {
        CTransferRecord record;
        record.csProtocol = "HTTP";
        record.csDestinProtocol = "FILE";
        record.FtpAttributes = "-";
        record.csFullFromAddress = url;
        record.csFileName = name;
        record.csDownloadTo = Local();
        record.csRealDownloadTo = Local();
        // rfind with position 0 is a starts-with test, so only an address beginning with "https:"
        // sets bSsl.
        record.bSsl = url.rfind("https:", 0) == 0 ? 1 : 0;
        return record;
    }

    // Runs the record to its end; true when it completed. The last record of the run is
    // in list.last (by event).
    bool Run(const CTransferRecord& record)
    {
        // Results of an earlier run are cleared, so list.last and list.count describe only this
        // run.
        list.last.clear();
        list.count.clear();
        platform::Message resume;
        resume.message = WM_RESUME_REQUEST;
        resume.lParam = 1;
        resume.payload = std::make_unique<CTransferRecord>(record);
        platform::SendMessage(frame, resume);
        // If the wait times out, EXPECT_TRUE records the failure and the result still comes from
        // the counts.
        EXPECT_TRUE(WaitUntil([&] { return list.Ended() && WorkersEnded(); }));
        return list.count.count(TRANSFER_EVENT_COMPLETE) > 0;
    }
    std::string FailureText() const
    {
        auto found = list.last.find(TRANSFER_EVENT_FAILED);
        // Tests that expect success print this placeholder when no failed event arrived.
        return found == list.last.end() ? std::string("(no failure)") : found->second.m_csStatusText;
    }

    TempFolder folder;
    CAppHost host;
    CLastRecordList list;
    std::unique_ptr<CVexoApp> app;
    platform::HWND frame = 0;
};

}  // namespace testsupport
