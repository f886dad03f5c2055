/*
 * Runs the local-file engine through the whole application. The LocalCopy fixture starts a
 * CVexoApp inside a temporary folder, makes a recording transfers list its transfers window, and
 * starts jobs by sending the main frame a WM_RESUME_REQUEST that owns a CTransferRecord. The
 * workers' sends are served while WaitUntil polls, so every check on disk, on the pending queue or
 * on recorded events is made through it. Two further tests list a local folder with CFileProtocol
 * and drive a CFileClient thread that keeps a pane's listing current and moves deleted files to
 * the trash.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "app/app_host.h"
#include "app/main_frame.h"
#include "app/vexo_app.h"
#include "engine/file_client.h"
#include "net/messages.h"
#include "engine/pane_messages.h"
#include "platform/window_table.h"
#include "support/recording_transfers_list.h"
#include "support/serve_sends.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using testsupport::RandomBytes;
using testsupport::FolderTree;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

namespace {

// Builds a FILE-to-FILE job that copies folder/name into destination. The trailing slashes on
// csFolder and on both destination fields are added here, so callers pass folders without one. A
// folder gets attribute "d" and size 0, and a file gets the size read from disk, so the file must
// exist before the call or fs::file_size throws.
CTransferRecord LocalJob(const std::string& folder, const std::string& name, bool isFolder,
                         const std::string& destination)
{
    CTransferRecord record;
    record.csProtocol = "FILE";
    record.csDestinProtocol = "FILE";
    record.FtpAttributes = isFolder ? "d" : "-";
    record.csFolder = folder + "/";
    record.csFileName = name;
    record.csFullFromAddress = folder + "/" + name;
    record.csDownloadTo = destination + "/";
    record.csRealDownloadTo = destination + "/";
    record.csHostAddress = ":";
    record.csHostPort = "0";
    record.qwFileSize = isFolder ? 0 : fs::file_size(record.csFullFromAddress);
    return record;
}

// Every test gets a new temporary folder for the program path and the registry, plus its own app,
// host and recording list, so none of these carries state from one test to the next.
class LocalCopy : public testing::Test {
protected:
    void SetUp() override
    {
        // SetUiThread makes this thread the one whose sends are served. ResetQuit runs here and
        // again at the end of TearDown, so each test starts and ends with the quit state cleared.
        platform::SetUiThread();
        platform::ResetQuit();
        fs::create_directories(folder / "program");
        app = std::make_unique<CVexoApp>(folder / "program/korvalo", platform::Registry(folder / "registry"));
        ASSERT_TRUE(app->InitInstance(host));
        // Registering the recording list as the transfers window routes the workers' job events
        // into list.events, where the tests read them.
        app->m_hwndTransfers = platform::RegisterWindow(&list);
        frame = app->MainFrame()->m_hWnd;
    }
    void TearDown() override
    {
        // Workers can still be running when a test body ends, so ExitInstance waits until every
        // slot's thread has ended. WaitUntil's result is ignored, so after 20 s teardown goes on
        // regardless.
        WaitUntil([&] {
            for (int i = 0; i < CWorkerSlotTable::SLOT_COUNT; ++i)
                if (app->m_workerSlots[i].hThread && !app->m_workerSlots[i].hThread.HasEnded())
                    return false;
            return true;
        });
        platform::UnregisterWindow(app->m_hwndTransfers);
        app->ExitInstance(0);
        app.reset();
        platform::ResetQuit();
    }
    // Serves the workers' sends until done() or 20 s.
    bool WaitUntil(const std::function<bool()>& done)
    {
        return testsupport::ServeSendsUntil(done, std::chrono::seconds(20));
    }
    void Start(const CTransferRecord& record)
    {
        // The record is copied into the message's payload, so the caller's record stays usable and
        // can be started a second time, as the restart test does. The send is handled before Start
        // returns, which the eleven-job test relies on when it counts the queue right after its
        // loop.
        platform::Message resume;
        resume.message = WM_RESUME_REQUEST;
        resume.lParam = 1;
        resume.payload = std::make_unique<CTransferRecord>(record);
        platform::SendMessage(frame, resume);
    }

    testsupport::TempFolder folder;
    CAppHost host;
    testsupport::CRecordingTransfersList list;
    std::unique_ptr<CVexoApp> app;
    platform::HWND frame = 0;
};

}  // namespace

TEST_F(LocalCopy, AFolderTreeArrivesWholeAndByteIdentical)
{
    const fs::path source = folder / "source/tree";
    // The tree holds a 3 MiB and a 1 MiB random file, an empty file and a one-byte file, names
    // with blanks, a nested folder and an empty folder, so sizes from 0 up and folders without
    // files are all covered.
    fs::create_directories(source / "sub/deeper");
    fs::create_directories(source / "sub/empty folder");
    WriteWholeFile((source / "big.bin").string(), RandomBytes(3 << 20, 1));
    WriteWholeFile((source / "empty.txt").string(), "");
    WriteWholeFile((source / "one.txt").string(), "x");
    WriteWholeFile((source / "sub/with blank.bin").string(), RandomBytes(1 << 20, 2));
    WriteWholeFile((source / "sub/deeper/c.txt").string(), "hello");
    const std::string destination = folder / "destination";

    Start(LocalJob(folder / "source", "tree", true, destination));
    const auto expected = FolderTree(source);
    // FolderTree results are compared whole, so a missing, extra or differing entry keeps the wait
    // going. On timeout the message reports how many entries arrived against how many were
    // expected.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(destination + "/tree") && FolderTree(destination + "/tree") == expected; }))
        << "copied " << (fs::exists(destination + "/tree") ? FolderTree(destination + "/tree").size() : 0) << " of "
        << expected.size();
    // A matching tree does not show that the frame has finished its work, so the pending queue is
    // awaited on its own.
    EXPECT_TRUE(WaitUntil([&] { return app->MainFrame()->m_pendingQueue.IsEmpty(); }));

    // Every file job is announced before it completes, and completes once. A file is whole on
    // disk a moment before its worker reports it complete.
    const std::vector<std::string> names = {"big.bin", "empty.txt", "one.txt", "with blank.bin", "c.txt"};
    // The per-name counts below only mean something once every name has a COMPLETE event, so the
    // wait covers all five names first.
    EXPECT_TRUE(WaitUntil([&] {
        return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
            return std::any_of(list.events.begin(), list.events.end(), [&](const auto& event) {
                return event.first == name && event.second == TRANSFER_EVENT_COMPLETE;
            });
        });
    }));
    for (const std::string& name : names) {
        // started is the index of the name's first JOB_START and completed the index of its last
        // COMPLETE, with -1 meaning none was seen. For example, events [c.txt JOB_START, big.bin
        // JOB_START, c.txt COMPLETE] give c.txt started 0, completed 2 and completions 1. The five
        // names all differ, so matching on the bare name is enough.
        int started = -1, completed = -1, completions = 0;
        for (std::size_t i = 0; i < list.events.size(); ++i) {
            if (list.events[i].first != name)
                continue;
            if (list.events[i].second == TRANSFER_EVENT_JOB_START && started < 0)
                started = static_cast<int>(i);
            if (list.events[i].second == TRANSFER_EVENT_COMPLETE) {
                completed = static_cast<int>(i);
                ++completions;
            }
        }
        EXPECT_GE(started, 0) << name;
        EXPECT_GT(completed, started) << name;
        EXPECT_EQ(completions, 1) << name;
    }
}

TEST_F(LocalCopy, AFolderCopyStoppedHalfWayCompletesWhenStartedAgain)
{
    const fs::path source = folder / "source/photos";
    fs::create_directories(source);
    // Two hundred files of 20000 bytes give the copy enough steps for a stop to land between the
    // 20th file and the last.
    for (int i = 0; i < 200; ++i)
        WriteWholeFile((source / ("p" + std::to_string(i) + ".jpg")).string(), RandomBytes(20000, static_cast<unsigned>(i)));
    const std::string destination = folder / "destination";
    const CTransferRecord job = LocalJob(folder / "source", "photos", true, destination);
    // The error_code overloads make a destination folder that does not exist yet count as 0 files
    // instead of throwing.
    auto copied = [&] {
        std::error_code error;
        std::size_t files = 0;
        for (fs::directory_iterator it(destination + "/photos", error), end; !error && it != end; it.increment(error))
            ++files;
        return files;
    };

    Start(job);
    // Waiting for 20 files places the stop in the middle of the folder rather than before the copy
    // began.
    ASSERT_TRUE(WaitUntil([&] { return copied() >= 20; }));
    // Stop every worker, as quitting the program would.
    for (int i = 0; i < CWorkerSlotTable::SLOT_COUNT; ++i)
        if (app->m_workerSlots[i].hThread)
            platform::PostThreadMessage(app->m_workerSlots[i].nThreadId, WM_STOP_WORKER);
    // Nothing may still be writing when the count is taken and the same job is sent again.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < CWorkerSlotTable::SLOT_COUNT; ++i)
            if (app->m_workerSlots[i].hThread && !app->m_workerSlots[i].hThread.HasEnded())
                return false;
        return true;
    }));
    // If all 200 files had arrived before the stop, the restart would prove nothing, so this
    // checks that the stop really cut the copy short.
    EXPECT_LT(copied(), 200u) << "stopped half-way";

    // The same record is sent again, and the whole tree must end byte-identical to the source,
    // including any file the stop left part-written.
    Start(job);
    const auto expected = FolderTree(source);
    EXPECT_TRUE(WaitUntil([&] { return FolderTree(destination + "/photos") == expected; }));
}

TEST_F(LocalCopy, ElevenJobsAtOnceRunTenAndQueueTheEleventh)
{
    const std::string source = folder / "many";
    fs::create_directories(source);
    for (int i = 0; i < 11; ++i)
        WriteWholeFile(source + "/f" + std::to_string(i), RandomBytes(1000 + i, static_cast<unsigned>(i)));
    const std::string destination = folder / "out";
    // All eleven requests reach the frame before any worker can run.
    for (int i = 0; i < 11; ++i)
        Start(LocalJob(source, "f" + std::to_string(i), false, destination));
    // The sends are handled one by one before any worker runs, so exactly one record must be left
    // queued, with nTransfersState 3. The eleventh file's log must name the destination with the
    // trailing slash that LocalJob adds.
    EXPECT_EQ(app->MainFrame()->m_pendingQueue.GetSize(), 1u);
    EXPECT_EQ(app->MainFrame()->m_pendingQueue[0].nTransfersState, 3);
    EXPECT_NE(ReadWholeFile(app->m_csLogsDir + "f10.log").find("Add to queue for destination: " + destination + "/"),
              std::string::npos);

    // All eleven files, the queued one included, must arrive with the source's bytes, which shows
    // the queued job starts once a worker is free. The queue must also be empty afterwards.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < 11; ++i)
            if (ReadWholeFile(destination + "/f" + std::to_string(i)) != ReadWholeFile(source + "/f" + std::to_string(i)))
                return false;
        return true;
    }));
    EXPECT_TRUE(app->MainFrame()->m_pendingQueue.IsEmpty());
}

TEST(LocalListing, ListsEntriesWith64BitSizesAndGoesUpToTheMountedFileSystems)
{
    testsupport::TempFolder folder;
    WriteWholeFile(folder / "a file.txt", "abc");
    fs::create_directory(folder / "sub");
    {
        // ftruncate extends the file to 5 GiB (5368709120 bytes) without writing its bytes, so the
        // listing has to carry a size above 32 bits.
        int fd = ::open((folder / "huge.iso").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(5ULL << 30)), 0);
        ::close(fd);
    }
    CFileProtocol protocol;
    ASSERT_TRUE(protocol.ListLocalFolder(folder.Path()));
    // The folder is stored with one trailing slash, and each entry's csFolder carries the same
    // form.
    EXPECT_EQ(protocol.m_csLocalFolder, folder.Path() + "/");
    std::map<std::string, const CTransferRecord*> byName;
    for (const CTransferRecord& entry : protocol.m_aListing)
        byName[entry.csFileName] = &entry;
    ASSERT_EQ(byName.size(), 4u);   // "..", "a file.txt", "huge.iso", "sub"; "." is dropped
    EXPECT_EQ(byName["huge.iso"]->qwFileSize, 5ULL << 30);
    EXPECT_EQ(byName["a file.txt"]->qwFileSize, 3u);
    EXPECT_EQ(byName["a file.txt"]->csFolder, folder.Path() + "/");
    EXPECT_EQ(byName["a file.txt"]->csProtocol, "FILE");
    EXPECT_EQ(byName["sub"]->FtpAttributes, "d");
    EXPECT_EQ(byName["sub"]->qwFileSize, 0u);
    EXPECT_TRUE(byName.count(".."));

    // A path that goes into sub and back out with .. is listed as the folder itself. A folder that
    // does not exist makes ListLocalFolder return false.
    ASSERT_TRUE(protocol.ListLocalFolder(folder.Path() + "/sub/.."));
    EXPECT_EQ(protocol.m_csLocalFolder, folder.Path() + "/");
    EXPECT_FALSE(protocol.ListLocalFolder(folder.Path() + "/missing"));

    // Going above the root with /.. lists the mounted file systems as entries, so the root appears
    // among them under the name "/".
    ASSERT_TRUE(protocol.ListLocalFolder("/.."));
    bool root = false;
    for (const CTransferRecord& entry : protocol.m_aListing)
        root = root || entry.csFileName == "/";
    EXPECT_TRUE(root) << "the root file system is one of the drives";
}

namespace {

// A pane that shows a fixed folder and counts the listings it is sent.
class FakePane : public platform::WindowTarget {
public:
    // Answers both folder questions with the fixed folder and the address question with empty
    // text. A WM_PANE_LISTING replaces names with the file names from the array whose address
    // arrives in wParam. Returning 0 for any other message leaves it unhandled.
    platform::LRESULT WindowProc(platform::Message& msg) override
    {
        switch (msg.message) {
        case WM_PANE_GET_START_FOLDER:
        case WM_PANE_GET_FOLDER:
            msg.reply = std::make_unique<platform::TextPayload>(folder);
            return 1;
        case WM_PANE_GET_ADDRESS:
            msg.reply = std::make_unique<platform::TextPayload>("");
            return 1;
        case WM_PANE_LISTING: {
            names.clear();
            for (const CTransferRecord& entry : *reinterpret_cast<CTransferRecordArray*>(msg.wParam))
                names.push_back(entry.csFileName);
            ++listings;
            return 1;
        }
        default:
            return 0;
        }
    }
    bool Shows(const std::string& name) const { return std::find(names.begin(), names.end(), name) != names.end(); }

    std::string folder;
    std::vector<std::string> names;
    int listings = 0;
};

}  // namespace

TEST(BrowsingClient, FollowsTheFolderAndDeletesToTheTrash)
{
    testsupport::TempFolder folder;
    platform::SetUiThread();
    // XDG_DATA_HOME is pointed into the temporary folder so the trash ends up at data/Trash/files,
    // where the test reads the files back. The old value is saved first and, at the end, either
    // restored or the variable is unset.
    const char* oldData = std::getenv("XDG_DATA_HOME");
    const std::string savedData = oldData ? oldData : "";
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    fs::create_directories(folder / "shown");
    for (const char* name : {"one", "two", "three", "kept"})
        WriteWholeFile(folder / ("shown/" + std::string(name)), name);

    FakePane pane;
    pane.folder = folder / "shown";
    const platform::HWND paneWindow = platform::RegisterWindow(&pane);
    // The client runs on its own worker thread. WM_CONNECT_SESSION carries the pane's window
    // handle, and after it the client sends that pane its listings.
    platform::StartedThread client = BeginWorkerThread(std::make_unique<CFileClient>());
    ASSERT_TRUE(platform::PostThreadMessage(client.id, WM_CONNECT_SESSION, paneWindow));
    // Polls for at most 10 s, each round waiting up to 20 ms for UI work and then dispatching
    // pending sends, so the client's listings reach the pane on this thread.
    auto waitFor = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            platform::WaitForUiWork(20);
            platform::DispatchPendingSends();
        }
        return done();
    };
    // The first listing has arrived once "kept" shows; the later steps assume the client is
    // already following the folder.
    ASSERT_TRUE(waitFor([&] { return pane.Shows("kept"); }));

    // Another program creates a file: the pane's list follows without being asked.
    WriteWholeFile(folder / "shown/new file", "new");
    EXPECT_TRUE(waitFor([&] { return pane.Shows("new file"); }));
    fs::remove(folder / "shown/new file");
    EXPECT_TRUE(waitFor([&] { return !pane.Shows("new file"); })) << "later changes refresh it again";

    // Three selected files, then one request to delete them all.
    for (const char* name : {"one", "two", "three"}) {
        // Each selection array is owned by its message and moved into it. csDownloadTo holds the
        // folder with its trailing slash, and csFileName holds the bare name.
        auto selection = std::make_unique<CTransferRecordArray>();
        CTransferRecord item;
        item.csDownloadTo = folder / "shown/";
        item.csFileName = name;
        selection->Add(item);
        platform::PostThreadMessage(client.id, WM_FILE_OPERATION, 0, 0, std::move(selection));
    }
    platform::PostThreadMessage(client.id, WM_FILE_OPERATION);
    EXPECT_TRUE(waitFor([&] { return !pane.Shows("one") && !pane.Shows("two") && !pane.Shows("three"); }));
    EXPECT_TRUE(pane.Shows("kept"));
    for (const char* name : {"one", "two", "three"})
        EXPECT_EQ(ReadWholeFile(folder / ("data/Trash/files/" + std::string(name))), name);

    // The client's thread must end before the pane's window is unregistered, since the client
    // holds that window's handle.
    platform::PostThreadMessage(client.id, WM_STOP_WORKER);
    EXPECT_TRUE(waitFor([&] { return client.handle.HasEnded(); }));
    platform::UnregisterWindow(paneWindow);
    if (oldData)
        setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}
