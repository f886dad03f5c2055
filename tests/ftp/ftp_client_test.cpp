/*
 * Drives whole transfer jobs through the job fixture against the scripted fake FTP server, then
 * checks what lands locally and which commands the server received. Each test builds a
 * FakeFtpScript and starts a server that accepts a given number of control connections. It submits
 * download or upload records and uses WaitUntil to wait for completion or failure events in list
 * and for the workers to end. Only then does it read Commands, IndexOf, Stored and Accepted.
 * IndexOf gives only the first match, so order checks compare first occurrences, and tests that
 * shorten the control time-out restore the saved values.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <filesystem>

#include "ftp/fake_ftp_server.h"
#include "ftp/control_handover.h"
#include "ftp/ftp_job_fixture.h"
#include "ftp/ftp_session.h"
#include "ftp/ftp_protocol.h"
#include "support/running_worker.h"

namespace fs = std::filesystem;
using testsupport::FakeFtpScript;
using testsupport::FakeFtpServer;
using testsupport::ReadWholeFile;
using testsupport::WriteWholeFile;

namespace {

class FtpClientFake : public testsupport::FtpJobs {};

TEST_F(FtpClientFake, DownloadsAndResumesAtAnOffset)
{
    FakeFtpScript script;
    script.fileData = "0123456789abcdefghij";
    // Room for a second control connection, since the resumed job is submitted only after the
    // first job's workers have ended.
    FakeFtpServer server(script, 2);

    Submit(Download(server.Port(), false, "/pub", "f.bin", 20, "tester", "pw"));
    ASSERT_TRUE(WaitUntil([&] { return list.Has("f.bin", TRANSFER_EVENT_COMPLETE); }));
    EXPECT_EQ(ReadWholeFile(Local() + "f.bin"), script.fileData);
    // TYPE I before RETR; no REST for a whole file.
    EXPECT_LT(server.IndexOf("TYPE I"), server.IndexOf("RETR f.bin"));
    // The first REST 0 must directly follow REST 100, the pair a successful login sends in the
    // control tests.
    EXPECT_EQ(server.IndexOf("REST 0"), server.IndexOf("REST 100") + 1);
    // Waiting for the workers keeps late events of the first job out of the event list cleared
    // below.
    ASSERT_TRUE(WaitUntil([&] { return WorkersEnded(); }));

    list.events.clear();
    WriteWholeFile(Local() + "g.bin", "0123456789");
    CTransferRecord resumed = Download(server.Port(), false, "/pub", "g.bin", 20, "tester", "pw");
    // Ten bytes are marked as already local, so the client must send REST 10 and append the
    // server's bytes from offset 10: 10 local plus 10 received make up the 20-byte fileData.
    resumed.dwDownloaded = 10;
    Submit(resumed);
    ASSERT_TRUE(WaitUntil([&] { return list.Has("g.bin", TRANSFER_EVENT_COMPLETE); }));
    EXPECT_EQ(ReadWholeFile(Local() + "g.bin"), script.fileData);
    EXPECT_GE(server.IndexOf("REST 10"), 0);
}

TEST_F(FtpClientFake, UploadsThroughStor)
{
    FakeFtpScript script;
    FakeFtpServer server(script);
    WriteWholeFile(Local() + "up.txt", "uploaded bytes");
    // Listed size 14 is the length of "uploaded bytes"; the remote folder keeps its trailing
    // slash, and the test expects CWD /in/ as given.
    Submit(Upload(server.Port(), false, Local() + "up.txt", "/in/", 14, "tester", "pw"));
    ASSERT_TRUE(WaitUntil([&] { return list.Has("up.txt", TRANSFER_EVENT_COMPLETE); }));
    EXPECT_EQ(server.Stored(), "uploaded bytes");
    EXPECT_GE(server.IndexOf("CWD /in/"), 0);
    EXPECT_GE(server.IndexOf("STOR up.txt"), 0);
}

TEST_F(FtpClientFake, QueuedJobForTheSameServerTakesTheSameConnection)
{
    FakeFtpScript script;
    script.fileData = "first";
    // Multi-line replies around the data phase, as pure-ftpd sends them: read whole, they
    // keep the replies of later commands in step.
    script.preliminary = "150-Accepted data connection\r\n150 5 bytes to download\r\n";
    script.closing = "226-File successfully transferred\r\n226 0.000 seconds\r\n";
    // CWD answers multi-line as well, so a client reading only the first line would take the
    // second as the reply to its next command.
    script.replies["CWD"] = "250-OK\r\n250 Current directory is /\r\n";
    FakeFtpServer server(script, 2);
    WriteWholeFile(Local() + "second.txt", "second job");
    // The upload is submitted first with false, and the download follows; RETR coming before STOR
    // shows the download ran first and the queued upload came after it.
    Submit(Upload(server.Port(), false, Local() + "second.txt", "/in/", 10, "tester", "pw"), false);
    Submit(Download(server.Port(), false, "/pub", "first.bin", 5, "tester", "pw"));
    ASSERT_TRUE(WaitUntil([&] { return list.Has("second.txt", TRANSFER_EVENT_COMPLETE); }));
    ASSERT_TRUE(WaitUntil([&] { return WorkersEnded(); }));
    EXPECT_EQ(server.Stored(), "second job");
    // One accepted control connection and a single USER show the second job ran on the first job's
    // login instead of connecting again.
    EXPECT_EQ(server.Accepted(), 1);
    int users = 0;
    for (const std::string& command : server.Commands())
        users += command.rfind("USER", 0) == 0;
    EXPECT_EQ(users, 1);
    // After the download the client went back to the folder it started in before the upload.
    EXPECT_LT(server.IndexOf("RETR first.bin"), server.IndexOf("STOR second.txt"));
}

// A job goes on with the control connection handed to it when it names the same server
// and login and the connection is still quiet; otherwise it connects and logs in itself.
TEST_F(FtpClientFake, AJobTakesAHandedControlConnectionOnlyForItsLoginWhileQuiet)
{
    // connections is the total the server accepts: 1 when the job takes the handed connection, 2
    // when it opens its own.
    struct Case {
        const char* name;
        std::string handedUser;
        bool replyLeftUnread;   // the handed connection has a reply waiting: not quiet
        int connections;
    } cases[] = {
        {"same login", "tester", false, 1},
        {"another login", "other", false, 2},
        {"a reply waiting on it", "tester", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpScript script;
        script.fileData = "handed";
        FakeFtpServer server(script, 2);
        testsupport::CLoggedFtpProtocol lookup;
        // The lookup is opened and logged in on the test thread with the case's user before it is
        // handed over.
        ASSERT_TRUE(lookup.Open(server.Port()));
        ASSERT_EQ(lookup.Login(lookup.m_control.m_socket, c.handedUser, "pw"), 1);
        if (c.replyLeftUnread) {
            // Six is the length of NOOP plus CR LF.
            std::size_t length = 6;
            ASSERT_TRUE(lookup.m_control.SendAndWait(lookup.m_control.m_socket, "NOOP\r\n", length));
            // Handed over only once the reply has arrived and waits unread.
            pollfd ready{static_cast<int>(lookup.m_control.m_socket), POLLIN, 0};
            // Polls up to ten seconds until the NOOP reply is readable, so the connection is
            // handed over holding unread bytes.
            ASSERT_EQ(::poll(&ready, 1, 10000), 1);
        }
        HandOverControl(lookup, {"127.0.0.1", server.Port(), c.handedUser, "pw", false});
        // Handing over takes the socket away, leaving the lookup's handle INVALID_SOCKET.
        EXPECT_EQ(lookup.m_control.m_socket, INVALID_SOCKET);

        // The case's index in the array gives h0.bin, h1.bin and h2.bin, keeping each case's local
        // file apart.
        const std::string name = std::string("h") + std::to_string(&c - cases) + ".bin";
        Submit(Download(server.Port(), false, "/pub", name, 6, "tester", "pw"));
        ASSERT_TRUE(WaitUntil([&] { return list.Has(name, TRANSFER_EVENT_COMPLETE); }));
        ASSERT_TRUE(WaitUntil([&] { return WorkersEnded(); }));
        // Drops the handed connection before the next case starts its own server.
        DropHandedControl();
        EXPECT_EQ(ReadWholeFile(Local() + name), "handed");
        EXPECT_EQ(server.Accepted(), c.connections);
    }
}

TEST_F(FtpClientFake, ServerSilentAfterTheDataFailsTheJobAndKeepsItsBytes)
{
    const CFtpTimeOuts saved = FtpTimeOuts();
    // A 1000 ms control time-out makes the missing closing reply fail the job quickly; the data
    // time-out keeps its value.
    SetFtpTimeOuts({1000, saved.dataMs});
    FakeFtpScript script;
    script.fileData = "abc";
    script.silentAfterData = true;
    FakeFtpServer server(script);
    Submit(Download(server.Port(), false, "/pub", "s.bin", 3, "tester", "pw"));
    ASSERT_TRUE(WaitUntil([&] { return list.Has("s.bin", TRANSFER_EVENT_FAILED); }));
    ASSERT_TRUE(WaitUntil([&] { return WorkersEnded(); }));
    SetFtpTimeOuts(saved);
    EXPECT_FALSE(list.Has("s.bin", TRANSFER_EVENT_COMPLETE));
    // The three bytes received before the silence stay in the local file even though the job
    // failed.
    EXPECT_EQ(ReadWholeFile(Local() + "s.bin"), "abc");
}

// Only the server's closing reply makes a transfer complete, and a download runs to the end
// of its data connection whatever size the listing gave.
TEST_F(FtpClientFake, TheClosingReplyDecidesAndTheDataEndEndsTheFile)
{
    struct Case {
        const char* name;
        bool upload;
        // listed is the size the job record carries; in the link and grown cases it is below the
        // 20 bytes the server sends.
        std::uint64_t listed;
        std::string sizeReply;   // the answer to SIZE ("" none)
        std::string closing;
        bool complete;
    } cases[] = {
        {"upload answered 426", true, 14, "", "426 Connection closed; transfer aborted.\r\n", false},
        {"download answered 451", false, 20, "", "451 Local error in processing.\r\n", false},
        {"a link listed with the length of its target's name", false, 7, "", "226 Transfer complete\r\n", true},
        {"a file that grew since the listing, with SIZE", false, 5, "213 20\r\n", "226 Transfer complete\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so Has sees only this case's events.
        list.events.clear();
        FakeFtpScript script;
        script.fileData = "0123456789abcdefghij";
        script.closing = c.closing;
        if (!c.sizeReply.empty())
            script.replies["SIZE"] = c.sizeReply;
        FakeFtpServer server(script);
        const std::string name = c.upload ? "up.txt" : "f.bin";
        if (c.upload) {
            WriteWholeFile(Local() + name, "uploaded bytes");
            Submit(Upload(server.Port(), false, Local() + name, "/in/", c.listed, "tester", "pw"));
        } else {
            // Removes the previous case's f.bin so ReadWholeFile below sees only this case's
            // bytes.
            fs::remove(Local() + name);
            Submit(Download(server.Port(), false, "/pub", name, c.listed, "tester", "pw"));
        }
        ASSERT_TRUE(WaitUntil([&] {
            return list.Has(name, TRANSFER_EVENT_COMPLETE) || list.Has(name, TRANSFER_EVENT_FAILED);
        }));
        ASSERT_TRUE(WaitUntil([&] { return WorkersEnded(); }));
        // Completion follows the closing reply: 426 and 451 fail even though the data arrived, and
        // 226 completes.
        EXPECT_EQ(list.Has(name, TRANSFER_EVENT_COMPLETE), c.complete);
        EXPECT_EQ(list.Has(name, TRANSFER_EVENT_FAILED), !c.complete);
        if (!c.upload) {
            // Every download case, failed ones included, expects all 20 bytes, because the file
            // runs to the end of the data connection rather than to the listed 7 or 5.
            EXPECT_EQ(ReadWholeFile(Local() + name), script.fileData);
        }
    }
}

// A small file is fetched on the worker's own thread only once its server has closed the
// data connection; one whose server holds it open goes to a data thread, so that the
// worker still takes a pause (it would otherwise wait out the 60 s data time-out).
TEST_F(FtpClientFake, APauseStopsASmallDownloadWhoseServerHoldsItsDataConnection)
{
    FakeFtpScript script;
    script.fileData = "abc";
    // The server keeps the data connection open for 60 s after sending its 3 bytes, while the
    // record lists 10.
    script.holdDataMs = 60000;
    FakeFtpServer server(script);
    // Listed longer than the bytes the server sends before it holds.
    const CTransferRecord download = Download(server.Port(), false, "/pub", "h.bin", 10, "tester", "pw");
    Submit(download);
    // Waits until the three bytes are local, so the pause arrives while the data connection is
    // held.
    ASSERT_TRUE(WaitUntil([&] { return ReadWholeFile(Local() + "h.bin") == "abc"; }));
    // Finds the worker thread to post to; 0 would mean no worker is running.
    const platform::ThreadId worker = testsupport::RunningWorker(*app);
    ASSERT_NE(worker, 0u);
    // The pause message carries the record, set to TRANSFER_STATE_PAUSED, in an array whose
    // ownership moves with the message.
    auto paused = std::make_unique<CTransferRecordArray>();
    CTransferRecord record = download;
    record.nTransfersState = TRANSFER_STATE_PAUSED;
    paused->Add(record);
    ASSERT_TRUE(platform::PostThreadMessage(worker, WM_PAUSE_TRANSFER, 0, 0, std::move(paused)));
    // Thirty seconds is half the 60 s hold, so ending within it shows the pause cut the held
    // transfer short.
    EXPECT_TRUE(WaitUntil([&] { return WorkersEnded(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(list.Has("h.bin", TRANSFER_EVENT_COMPLETE));
    // A paused job reports neither completion nor failure.
    EXPECT_FALSE(list.Has("h.bin", TRANSFER_EVENT_FAILED));
}

TEST_F(FtpClientFake, RefusedLoginOfAnUnattendedJobFailsWithoutRetrying)
{
    FakeFtpScript script;
    script.replies["PASS"] = "530 Login incorrect.\r\n";
    FakeFtpServer server(script);
    Submit(Download(server.Port(), false, "/pub", "f.bin", 3, "tester", "wrong"));
    // Also waits for PASS, so the checks below cannot pass merely because the job never reached
    // the login.
    ASSERT_TRUE(WaitUntil([&] { return WorkersEnded() && server.IndexOf("PASS") >= 0; }));
    EXPECT_EQ(server.IndexOf("RETR"), -1);
    int users = 0;
    for (const std::string& command : server.Commands())
        users += command.rfind("USER", 0) == 0;
    // A single USER shows the refused login was not tried again.
    EXPECT_EQ(users, 1);
}

TEST_F(FtpClientFake, AJobThatCannotLogInFailsWithItsReason)
{
    struct Case {
        const char* name;
        const char* command;
        const char* reply;
        bool tls;
        const char* reason;
    } cases[] = {
        {"login refused", "PASS", "530 Login incorrect.\r\n", false, "was refused"},
        {"TLS refused", "AUTH", "500 No.\r\n", true, "The server refused TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list.reasons.clear();
        FakeFtpScript script;
        script.replies[c.command] = c.reply;
        FakeFtpServer server(script);
        // The TLS case sets tls, so the client starts with AUTH, which the script refuses.
        Submit(Download(server.Port(), c.tls, "/pub", std::string(c.name) + ".bin", 3, "tester", "wrong"));
        ASSERT_TRUE(WaitUntil([&] { return WorkersEnded() && !list.reasons.empty(); }));
        EXPECT_TRUE(list.Has(std::string(c.name) + ".bin", TRANSFER_EVENT_FAILED));
        // Only the first recorded reason is checked, and it must contain the case's text.
        EXPECT_NE(list.reasons[0].find(c.reason), std::string::npos) << list.reasons[0];
    }
}

TEST_F(FtpClientFake, HostileNameIsNeverWrittenLocally)
{
    FakeFtpScript script;
    script.fileData = "evil";
    FakeFtpServer server(script);
    Submit(Download(server.Port(), false, "/pub", "../escaped", 4, "tester", "pw"));
    ASSERT_TRUE(WaitUntil([&] { return WorkersEnded(); }));
    EXPECT_FALSE(fs::exists(folder / "escaped"));
    // Both the test folder and the path the name would reach from Local() are checked; no RETR
    // shows the name was rejected before the file was requested.
    EXPECT_FALSE(fs::exists(Local() + "../escaped"));
    EXPECT_EQ(server.IndexOf("RETR"), -1);
}

// A folder with links (to a file, to a folder, to itself) and a file the server refuses:
// every entry is tried once, links are followed once each, the cycle is left alone, and
// the refused file fails on its own while the others arrive.
TEST_F(FtpClientFake, FolderWithLinksAndARefusedFileEnds)
{
    const std::string line = "-rw-r--r--    1 ftp      ftp             3 Jan 01 12:00 ";
    FakeFtpScript script;
    script.folders["/"] = "drwxr-xr-x    2 ftp      ftp          4096 Jan 01 12:00 pub\r\n";
    script.folders["/pub"] = "drwxr-xr-x    2 ftp      ftp          4096 Jan 01 12:00 sub\r\n" + line + "a.txt\r\n" +
                             line + "broken.txt\r\n" + line + "c.txt\r\n" +
                             "lrwxrwxrwx    1 ftp      ftp             5 Jan 01 12:00 tofile -> a.txt\r\n"
                             "lrwxrwxrwx    1 ftp      ftp             3 Jan 01 12:00 todir -> sub\r\n"
                             "lrwxrwxrwx    1 ftp      ftp             1 Jan 01 12:00 loop -> .\r\n"
                             "lrwxrwxrwx    1 ftp      ftp             4 Jan 01 12:00 up -> /pub\r\n";
    script.folders["/pub/sub"] = line + "s.txt\r\n";
    // Link paths get their targets' listings because the fake serves any path in folders, so CWD
    // into loop or up succeeds and only the client can keep from walking the cycle.
    script.folders["/pub/todir"] = script.folders["/pub/sub"];
    script.folders["/pub/loop"] = script.folders["/pub"];
    script.folders["/pub/up"] = script.folders["/pub"];
    // broken.txt has no entry here, so its RETR is refused 550 while the other files are served.
    script.files = {{"/pub/a.txt", "aaa"}, {"/pub/c.txt", "ccc"},     {"/pub/tofile", "aaa"},
                    {"/pub/sub/s.txt", "sss"}, {"/pub/todir/s.txt", "sss"}};
    FakeFtpServer server(script, 20);
    // Downloads the folder pub from / with listed size 0; its entries arrive under Local()/pub.
    Submit(Download(server.Port(), false, "/", "pub", 0, "tester", "pw", true));
    ASSERT_TRUE(WaitUntil([&] {
        return list.Has("s.txt", TRANSFER_EVENT_COMPLETE) && list.Has("broken.txt", TRANSFER_EVENT_FAILED) &&
               list.Has("a.txt", TRANSFER_EVENT_COMPLETE) && list.Has("c.txt", TRANSFER_EVENT_COMPLETE) &&
               list.Has("tofile", TRANSFER_EVENT_COMPLETE) && WorkersEnded();
    })) << ::testing::PrintToString(server.Commands());
    EXPECT_EQ(ReadWholeFile(Local() + "pub/a.txt"), "aaa");
    EXPECT_EQ(ReadWholeFile(Local() + "pub/c.txt"), "ccc");
    EXPECT_EQ(ReadWholeFile(Local() + "pub/tofile"), "aaa");
    EXPECT_EQ(ReadWholeFile(Local() + "pub/sub/s.txt"), "sss");
    EXPECT_EQ(ReadWholeFile(Local() + "pub/todir/s.txt"), "sss");
    // loop and up point back into /pub and must not be created locally.
    EXPECT_FALSE(fs::exists(Local() + "pub/loop"));
    EXPECT_FALSE(fs::exists(Local() + "pub/up"));
    // tofile links to a file and must arrive as a plain file, not a folder.
    EXPECT_FALSE(fs::is_directory(Local() + "pub/tofile"));
    int cwds = 0;
    for (const std::string& command : server.Commands())
        cwds += command.rfind("CWD", 0) == 0;
    // Fewer than 60 CWDs bounds the walk, since following loop or up over and over would keep
    // adding CWDs.
    EXPECT_LT(cwds, 60) << ::testing::PrintToString(server.Commands());
}

}  // namespace
