/*
 * Tests for TransferFileData and SendFileData, which move a file over a data connection that
 * Connect1 opened to a FakeTcpServer. The fixture points a CTransferRecord at a temporary download
 * folder and at the test thread's message queue, so the pump's posts (WM_DATA_SOCKET, progress,
 * errors) can be drained and checked afterwards. A registered window counts WM_NOTIFY_DATA_START.
 * The cases cover resuming against the local file, read time-outs, empty files, names that leave
 * the folder, upload offsets and offsets above 4 GiB.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "support/folder_log_sink.h"
#include "net/data_pump.h"
#include "net/messages.h"
#include "platform/window_table.h"
#include "support/fake_tcp_server.h"
#include "support/temp_folder.h"

using testsupport::FakeTcpServer;
namespace fs = std::filesystem;

namespace {

// 4 GiB, which puts offsets beyond the 32-bit range.
constexpr std::uint64_t FOUR_GIB = 4ULL << 30;

std::string RandomBytes(std::size_t size)
{
    // Seeded with the size, so equal sizes give equal bytes on every run.
    std::mt19937 random(static_cast<unsigned>(size));
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

// Counts the WM_NOTIFY_DATA_START messages sent to the main window; everything else is ignored.
class CountingFrame : public platform::WindowTarget {
public:
    platform::LRESULT WindowProc(platform::Message& msg) override
    {
        if (msg.message == WM_NOTIFY_DATA_START)
            ++dataStarts;
        return 0;
    }
    int dataStarts = 0;
};

struct Posted {
    std::uint32_t message;
    std::uint64_t value;
};

// The test thread plays the worker (it receives the pump's posts) and the user interface.
class Pump : public testing::Test {
protected:
    void SetUp() override
    {
        platform::SetUiThread();
        app.m_csLogsDir = folder.Path() + "/";
        // The pump notifies the window registered here.
        connection.m_pMainWnd = platform::RegisterWindow(&frame);
        record.csDownloadTo = folder.Path() + "/down/";
        record.csFileName = "file.bin";
        // The pump posts to this thread id, which is the test thread's queue, so TakePosts can
        // collect the posts.
        record.m_dwWorkerThreadId = queue.Id();
    }
    void TearDown() override { platform::UnregisterWindow(connection.m_pMainWnd); }

    SOCKET ConnectTo(const FakeTcpServer& server)
    {
        SOCKET socket = INVALID_SOCKET;
        EXPECT_TRUE(connection.Connect1("127.0.0.1", server.Port(), socket, 5000, false));
        // The pump reads its socket from the record's key, not from the connection.
        record.m_nSocketKey = socket;
        return socket;
    }
    std::vector<Posted> TakePosts()
    {
        std::vector<Posted> posts;
        platform::Message msg;
        bool quit = false;
        // A timeout of 0 drains only what is already queued and returns as soon as the queue is
        // empty.
        while (platform::GetMessageTimeout(msg, 0, quit))
            posts.push_back({msg.message, static_cast<std::uint64_t>(msg.wParam)});
        return posts;
    }
    static bool HasError(const std::vector<Posted>& posts)
    {
        for (const Posted& p : posts)
            if (p.message == WM_TRANSFER_ERROR)
                return true;
        return false;
    }
    static std::uint64_t LastProgress(const std::vector<Posted>& posts)
    {
        // ~0 marks that no progress post was seen, so a missing post cannot pass as 0.
        std::uint64_t last = ~0ULL;
        for (const Posted& p : posts)
            if (p.message == WM_TRANSFER_PROGRESS)
                last = p.value;
        return last;
    }
    std::string Local() { return testsupport::ReadWholeFile(record.csDownloadTo + record.csFileName); }
    std::string TransferLog() { return testsupport::ReadWholeFile(folder / (record.csFileName + ".log")); }

    testsupport::TempFolder folder;
    testsupport::CFolderLogSink app;
    platform::ThreadQueueScope queue;
    CountingFrame frame;
    CCommandConnection connection;
    CTransferRecord record;
};

}  // namespace

TEST_F(Pump, DownloadsResumesAndRestartsAsTheLocalFileSays)
{
    const std::string content = RandomBytes(100000);
    struct Case {
        const char* what;
        std::size_t localBytes;     // of content already on disk (npos: a finished file of other bytes)
        std::uint64_t downloaded;   // the record's offset
        std::size_t servedFrom;     // where the server's bytes start
        // The server always sends to its end, so the expected file is the full content even when
        // listedSize is 12.
        std::uint64_t listedSize;   // a hint only: the data connection's end ends the file
        bool finished;
    } cases[] = {
        {"new download", 0, 0, 0, 100000, false},
        {"resume at the stored offset", 30000, 30000, 30000, 100000, false},
        {"offset past the local end resumes at the end", 30000, 50000, 30000, 100000, false},
        {"finished transfer starts again from 0", std::string::npos, 100000, 0, 100000, true},
        {"listed smaller than the file", 0, 0, 0, 12, false},
        {"unfinished at its listed size goes on", 60000, 60000, 60000, 60000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(record.csDownloadTo);
        if (c.localBytes != 0) {
            fs::create_directories(record.csDownloadTo);
            testsupport::WriteWholeFile(record.csDownloadTo + record.csFileName,
                                        c.localBytes == std::string::npos ? std::string(100000, '?')
                                                                          : content.substr(0, c.localBytes));
        }
        // The server sends from servedFrom, so the file comes out whole only if the pump appended
        // at exactly that offset.
        FakeTcpServer server([&](int client) { testsupport::SendAll(client, content.substr(c.servedFrom)); });
        SOCKET socket = ConnectTo(server);
        record.qwFileSize = c.listedSize;
        record.dwDownloaded = c.downloaded;
        record.nTransfersState = c.finished ? TRANSFER_STATE_COMPLETE : TRANSFER_STATE_QUEUED;
        EXPECT_EQ(TransferFileData(record, connection), 1);
        EXPECT_TRUE(Local() == content) << Local().size();
        auto posts = TakePosts();
        ASSERT_FALSE(posts.empty());
        EXPECT_EQ(posts.front().message, WM_DATA_SOCKET);
        // The first post hands the worker the data socket's key.
        EXPECT_EQ(posts.front().value, static_cast<std::uint64_t>(socket));
        EXPECT_FALSE(HasError(posts));
        EXPECT_EQ(LastProgress(posts), content.size());
        EXPECT_FALSE(IsRegisteredSocket(socket));
    }
    // One WM_NOTIFY_DATA_START for each of the six cases.
    EXPECT_EQ(frame.dataStarts, 6);
}

TEST_F(Pump, AStalledConnectionTimesOutAndThePartialFileStaysForResume)
{
    const std::string content = RandomBytes(100000);
    // A global setting, so it is put back right after the transfer to keep other tests unaffected.
    SetDataReadTimeOut(300);
    FakeTcpServer server([&](int client) {
        testsupport::SendAll(client, content.substr(0, 50000));
        testsupport::WaitForPeerClose(client, 10000);
    });
    ConnectTo(server);
    record.qwFileSize = content.size();
    // The transfer still returns 1 after the time-out; the failure is reported by the error post
    // and in the transfer log.
    EXPECT_EQ(TransferFileData(record, connection), 1);
    SetDataReadTimeOut(PUMP_READ_TIMEOUT_MS);
    auto posts = TakePosts();
    EXPECT_TRUE(HasError(posts));
    EXPECT_EQ(LastProgress(posts), 50000u);
    // The 50000 bytes received stay on disk, so a later transfer can resume from them.
    EXPECT_TRUE(Local() == content.substr(0, 50000));
    EXPECT_NE(TransferLog().find("ERROR: Read=FALSE. TIME="), std::string::npos) << TransferLog();
    EXPECT_NE(TransferLog().find("The data connection failed: Timed out: nothing received for 1 s. TIME="),
              std::string::npos)
        << TransferLog();
}

TEST_F(Pump, AnEmptyFileTakesNoByteAndEndsWhenTheConnectionCloses)
{
    // The server closes at once without sending, so the end of the connection ends the file.
    FakeTcpServer server([](int) {});
    ConnectTo(server);
    record.qwFileSize = 0;
    EXPECT_EQ(TransferFileData(record, connection), 1);
    EXPECT_TRUE(fs::exists(record.csDownloadTo + record.csFileName));
    EXPECT_EQ(fs::file_size(record.csDownloadTo + record.csFileName), 0u);
    EXPECT_FALSE(HasError(TakePosts()));
}

TEST_F(Pump, NamesThatLeaveTheFolderAreRefused)
{
    for (const char* name : {"../escape.bin", "a/b", ".."}) {
        FakeTcpServer server([](int client) { testsupport::SendAll(client, "data"); });
        ConnectTo(server);
        record.csFileName = name;
        record.qwFileSize = 4;
        // A refused name returns -1 and posts an error.
        EXPECT_EQ(TransferFileData(record, connection), -1) << name;
        EXPECT_TRUE(HasError(TakePosts()));
        // The test closes the data connection itself after each refusal.
        connection.m_socket = record.m_nSocketKey;
        connection.Disconnect(true);
    }
    EXPECT_FALSE(fs::exists(folder / "escape.bin"));
}

TEST_F(Pump, UploadsSendFromTheOffsetAndRefuseAnOffsetPastTheEnd)
{
    const std::string content = RandomBytes(100000);
    const std::string source = folder / "source.bin";
    testsupport::WriteWholeFile(source, content);
    record.bUpload = 1;
    record.csFullFromAddress = source;
    record.qwFileSize = content.size();

    std::string received;
    {
        FakeTcpServer sink([&](int client) { received = testsupport::ReceiveUntilClosed(client); });
        ConnectTo(sink);
        record.dwDownloaded = 25000;
        // Resumes the upload at 25000, so only the bytes after that offset should reach the sink.
        EXPECT_EQ(TransferFileData(record, connection), 0);
    }
    EXPECT_TRUE(received == content.substr(25000)) << received.size();
    auto posts = TakePosts();
    EXPECT_FALSE(HasError(posts));
    EXPECT_EQ(LastProgress(posts), content.size());

    FakeTcpServer sink([](int client) { testsupport::ReceiveUntilClosed(client); });
    SOCKET socket = ConnectTo(sink);
    // The listed size of 100300 would allow this offset, but the source holds only 100000 bytes;
    // the log line shows the check is made against the real length.
    record.dwDownloaded = 100200;
    record.qwFileSize = 100300;
    EXPECT_EQ(SendFileData(connection, record), 0);
    EXPECT_TRUE(HasError(TakePosts()));
    EXPECT_NE(TransferLog().find("ERROR: Offset > Length (100200 > 100000). TIME="), std::string::npos);
    // The refused upload closes its data socket.
    EXPECT_FALSE(IsRegisteredSocket(socket));
}

TEST_F(Pump, FilesOver4GiBResumeAtTheirFullOffset)
{
    const std::string tail = RandomBytes(64);
    // Download: a sparse local file of 4 GiB + 100 bytes gets its last 64 bytes.
    fs::create_directories(record.csDownloadTo);
    const std::string local = record.csDownloadTo + record.csFileName;
    {
        int fd = ::open(local.c_str(), O_WRONLY | O_CREAT, 0644);
        // Extends the file without writing, so the 4 GiB costs no disk space.
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(FOUR_GIB + 100)), 0);
        ::close(fd);
    }
    {
        FakeTcpServer server([&](int client) { testsupport::SendAll(client, tail); });
        ConnectTo(server);
        // The local file ends at 4 GiB + 100 and the 64 served bytes must land right after it.
        record.dwDownloaded = FOUR_GIB + 100;
        record.qwFileSize = FOUR_GIB + 164;
        EXPECT_EQ(TransferFileData(record, connection), 1);
    }
    EXPECT_EQ(fs::file_size(local), FOUR_GIB + 164);
    {
        std::string back(64, '\0');
        int fd = ::open(local.c_str(), O_RDONLY);
        ASSERT_EQ(::pread(fd, back.data(), 64, static_cast<off_t>(FOUR_GIB + 100)), 64);
        ::close(fd);
        EXPECT_TRUE(back == tail);
    }
    EXPECT_EQ(LastProgress(TakePosts()), FOUR_GIB + 164);

    // Upload: the last 64 bytes of a sparse source of 4 GiB + 64 bytes.
    const std::string source = folder / "big-source.bin";
    {
        int fd = ::open(source.c_str(), O_WRONLY | O_CREAT, 0644);
        // Writing at 4 GiB leaves a hole before it, so the source is 4 GiB + 64 bytes long with
        // only the last 64 written.
        ASSERT_EQ(::pwrite(fd, tail.data(), 64, static_cast<off_t>(FOUR_GIB)), 64);
        ::close(fd);
    }
    std::string received;
    {
        FakeTcpServer sink([&](int client) { received = testsupport::ReceiveUntilClosed(client); });
        ConnectTo(sink);
        record.bUpload = 1;
        record.csFullFromAddress = source;
        record.dwDownloaded = FOUR_GIB;
        record.qwFileSize = FOUR_GIB + 64;
        // Here SendFileData returns 1 on success, while the refused upload above returned 0.
        EXPECT_EQ(SendFileData(connection, record), 1);
    }
    EXPECT_TRUE(received == tail);
    EXPECT_EQ(LastProgress(TakePosts()), FOUR_GIB + 64);
}
