/*
 * Tests passive-reply parsing and folder listing of the FTP protocol against a scripted fake
 * server on loopback. Most cases fill a FakeFtpScript, start a FakeFtpServer, open a
 * CLoggedFtpProtocol on its port and then check m_aListing, the log text or the control
 * connection's state. Each listing expected here starts with a ".." entry that the client adds, so
 * the record counts in the log are one below the listing size. The cases cover Unix and DOS lines,
 * bare line feeds, hostile names, a very large listing, PASV replies that name other addresses,
 * refused replies, and going up a folder.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ftp/fake_ftp_server.h"
#include "ftp/ftp_protocol.h"
#include "ftp/ftp_session.h"

using testsupport::CLoggedFtpProtocol;
using testsupport::FakeFtpScript;
using testsupport::FakeFtpServer;

namespace {

TEST(FtpPassive, ReplyParsing)
{
    // Each row gives a reply, whether parsing must succeed, and the address text it must then
    // produce.
    struct {
        std::string reply;
        bool ok;
        std::string address;
    } cases[] = {
        {"227 Entering Passive Mode (192,168,1,20,195,80).\r\n", true, "192.168.1.20:50000:1"},
        {"227 Entering Passive Mode (127,0,0,1,156,136)\r\n", true, "127.0.0.1:40072:1"},
        {"227 Entering Passive Mode ( 10, 0, 0, 5, 4, 1 )\r\n", true, "10.0.0.5:1025:1"},
        {"227 Entering Passive Mode 127,0,0,1,4,1\r\n", true, "127.0.0.1:1025:1"},
        {"227 =127,0,0,1,0,21\r\n", true, "127.0.0.1:21:1"},
        {"227 ok\r\n", false, ""},
        {"227 (127,0,0,1,4)\r\n", false, ""},
        {"227 (127,0,0,1,4,1\r\n", false, ""},
        {"227 (256,0,0,1,4,1)\r\n", false, ""},
        {"227 (127,0,0,1,4,256)\r\n", false, ""},
        {"227 (127,0,0,1,0,0)\r\n", false, ""},
        {"227 (1x7,0,0,1,4,1)\r\n", false, ""},
        {"227 (0127,0,0,1,4,1)\r\n", false, ""},
        {"227 (", false, ""},
        {"", false, ""},
        {"227 (99999999999999999999,0,0,1,4,1)", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // On failure the output must be left untouched, which the sentinel value checks.
        std::string address = "unchanged";
        EXPECT_EQ(ParsePassiveReply(c.reply, address), c.ok);
        EXPECT_EQ(address, c.ok ? c.address : "unchanged");
    }
}

// Collects the file names in listing order for comparison with the expected vectors.
std::vector<std::string> Names(const CTransferRecordArray& listing)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < listing.GetSize(); ++i)
        names.push_back(listing[i].csFileName);
    return names;
}

TEST(FtpListing, UnixDosAndHostileNames)
{
    struct {
        const char* name;
        std::string listing;
        std::vector<std::string> names;
    } cases[] = {
        {"unix with total and blanks",
         "total 12\r\n"
         "drwxr-xr-x    2 root       root             4096 Dec 11 03:43 dir with space\r\n"
         "-rw-r--r--    1 0        0         1048576 Dec 11 03:43 bin.dat\r\n"
         "drwxr-xr-x    2 0        0            4096 Dec 11 03:43 .\r\n"
         "drwxr-xr-x    2 0        0            4096 Dec 11 03:43 ..\r\n"
         "-rw-r--r--    1 0        0               5 Jan  1  2020 total\r\n",
         {"..", "dir with space", "bin.dat", "total"}},
        {"line feeds alone", "-rw-r--r-- 1 u g 3 Jan 1 12:00 a\n-rw-r--r-- 1 u g 4 Jan 1 12:00 b\n", {"..", "a", "b"}},
        {"dos", "01-25-04  10:30PM       <DIR>          Folder\r\n12-01-99  09:15AM              1234 old.txt\r\n",
         {"..", "Folder", "old.txt"}},
        {"hostile names",
         "-rw-r--r-- 1 u g 3 Jan 1 12:00 ../x\r\n-rw-r--r-- 1 u g 3 Jan 1 12:00 a/b\r\n"
         "-rw-r--r-- 1 u g 3 Jan 1 12:00 fine\r\n",
         {"..", "fine"}},
        {"empty folder", "", {".."}},
        {"no final line end", "-rw-r--r-- 1 u g 3 Jan 1 12:00 last", {"..", "last"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpScript script;
        script.listing = c.listing;
        FakeFtpServer server(script);
        CLoggedFtpProtocol ftp;
        ASSERT_TRUE(ftp.Open(server.Port()));
        // The listing is taken of m_csCurrentDir, which m_csListedFolder must then echo.
        ftp.m_csCurrentDir = "/pub";
        ASSERT_TRUE(ftp.ListFolder());
        EXPECT_EQ(Names(ftp.m_aListing), c.names);
        EXPECT_EQ(ftp.m_csListedFolder, "/pub");
        // The logged count leaves out the client's ".." entry, hence size minus one: 5 names give
        // "(4 records)".
        EXPECT_NE(ftp.AllLog().find("Data recieved OK, (" + std::to_string(c.names.size() - 1) + " records)"),
                  std::string::npos);
        // The closing reply was read: the connection is in step for the next command.
        ASSERT_TRUE(ftp.QueryCurrentFolder());
    }
}

TEST(FtpListing, EntryFieldsOfAUnixAndADosLine)
{
    FakeFtpScript script;
    script.listing = "-rw-r--r--    1 tester   root     5368709120 Mar  4  2021 big file.iso\r\n"
                     "01-25-04  10:30PM       <DIR>          Folder\r\n";
    FakeFtpServer server(script);
    CLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port()));
    ftp.m_csCurrentDir = "/pub";
    ftp.m_csUser = "tester";
    ASSERT_TRUE(ftp.ListFolder());
    // Three entries: ".." plus the two listed lines.
    ASSERT_EQ(ftp.m_aListing.GetSize(), 3u);
    const CTransferRecord& file = ftp.m_aListing[1];
    EXPECT_EQ(file.csFileName, "big file.iso");
    // 5368709120 is above 2^32, so the size must be kept in 64 bits.
    EXPECT_EQ(file.qwFileSize, 5368709120ull);
    EXPECT_EQ(file.nYar, 2021);
    EXPECT_EQ(file.csFolder, "/pub");
    // The entry's source user comes from m_csUser.
    EXPECT_EQ(file.csUserSource, "tester");
    const CTransferRecord& folder = ftp.m_aListing[2];
    EXPECT_EQ(folder.csFileName, "Folder");
    EXPECT_EQ(UpperAscii(folder.FtpAttributes).substr(0, 1), "D");
    // The DOS date "01-25-04" gives year 2004, and "10:30PM" gives hour 22.
    EXPECT_EQ(folder.nYar, 2004);
    EXPECT_EQ(folder.nHour, 22);
}

TEST(FtpListing, LargeListingIsReadToItsEndBeforeTheClosingReply)
{
    FakeFtpScript script;
    // 100000 lines are enough that the listing cannot be taken in one read.
    for (int i = 0; i < 100000; ++i)
        script.listing += "-rw-r--r--    1 0        0            " + std::to_string(i) + " Dec 11 03:43 file" +
                          std::to_string(i) + "\r\n";
    // The 226 comes only once the listing was read to its end: a client that waits for the
    // reply before reading the data stalls here and fails on its reply time-out.
    script.closingAfterClientClosesData = true;
    FakeFtpServer server(script);
    CLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port()));
    ASSERT_TRUE(ftp.ListFolder());
    // 100000 files plus "..".
    EXPECT_EQ(ftp.m_aListing.GetSize(), 100001u);
}

TEST(FtpListing, PassiveAddressVariants)
{
    // Each row gives the PASV host bytes, whether they are parenthesised, the expected result, and
    // whether the log must show the address replaced by the control connection's.
    struct {
        const char* name;
        std::string address;
        bool parentheses;
        bool ok;
        bool substituted;
    } cases[] = {
        {"plain", "127,0,0,1", true, true, false},
        {"no parentheses", "127,0,0,1", false, true, false},
        // The data connection goes to the control connection's address with the port named.
        {"another address", "127,0,0,2", true, true, true},
        {"an address of another network", "10,1,2,3", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtpScript script;
        script.listing = "-rw-r--r-- 1 u g 3 Jan 1 12:00 a\r\n";
        script.pasvAddress = c.address;
        script.pasvParentheses = c.parentheses;
        FakeFtpServer server(script);
        CLoggedFtpProtocol ftp;
        ASSERT_TRUE(ftp.Open(server.Port()));
        EXPECT_EQ(ftp.ListFolder(), c.ok);
        EXPECT_EQ(ftp.m_aListing.GetSize(), 2u);
        EXPECT_EQ(ftp.AllLog().find("from PASV\r\ndata channel connected to 127.0.0.1:") != std::string::npos,
                  c.substituted);
        // After each listing the data socket is closed again.
        EXPECT_EQ(ftp.m_nDataSocket, INVALID_SOCKET);
    }
}

TEST(FtpListing, PassiveReplyNeverSendsTheClientToAnotherHost)
{
    // A listener on 127.0.0.2 stands for another host the server would like probed.
    const int decoy = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(decoy, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(decoy, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(decoy, 4), 0);
    ASSERT_EQ(::getsockname(decoy, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int port = ntohs(address.sin_port);

    FakeFtpScript script;
    script.handler = [port](const std::string& line) -> std::string {
        if (line.rfind("PASV", 0) != 0)
            return "";
        // The port is split into high and low bytes, so 50000 becomes "195,80".
        return "227 Entering Passive Mode (127,0,0,2," + std::to_string(port / 256) + "," + std::to_string(port % 256) +
               ").\r\n";
    };
    FakeFtpServer server(script);
    CLoggedFtpProtocol ftp;
    ASSERT_TRUE(ftp.Open(server.Port()));
    EXPECT_FALSE(ftp.ListFolder());
    pollfd waiting{decoy, POLLIN, 0};
    // If poll returns 0 within 200 ms, no connection reached the decoy.
    EXPECT_EQ(::poll(&waiting, 1, 200), 0) << "the client connected to the address the server named";
    ::close(decoy);
    EXPECT_NE(ftp.AllLog().find("for private address 127.0.0.2 from PASV"), std::string::npos) << ftp.AllLog();
    EXPECT_NE(ftp.m_control.m_csError.find("cannot open the data connection to 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << ftp.m_control.m_csError;    // The failed data connection leaves the control connection as it was: still open (over
    // TLS a connection taken for closed reads nothing more) and still naming its server.
    EXPECT_TRUE(ftp.m_control.m_bConnected);
    // The control connection keeps the fake server's port, not the one from the PASV reply.
    EXPECT_EQ(ftp.m_control.m_csPort, std::to_string(server.Port()));
}

TEST(FtpListing, RefusedPassiveAndRefusedList)
{
    {
        FakeFtpScript script;
        // A 227 reply with no numbers leaves no data address to connect to.
        script.replies["PASV"] = "227 ok\r\n";
        FakeFtpServer server(script);
        CLoggedFtpProtocol ftp;
        ASSERT_TRUE(ftp.Open(server.Port()));
        EXPECT_FALSE(ftp.ListFolder());
        EXPECT_NE(ftp.AllLog().find("No data address"), std::string::npos);
    }
    {
        FakeFtpScript script;
        // The server's refusal text must reach the log.
        script.replies["LIST"] = "425 Can't open data connection.\r\n";
        FakeFtpServer server(script);
        CLoggedFtpProtocol ftp;
        ASSERT_TRUE(ftp.Open(server.Port()));
        EXPECT_FALSE(ftp.ListFolder());
        EXPECT_NE(ftp.AllLog().find("425 Can't open data connection."), std::string::npos);
    }
}

TEST(FtpListing, ShowFolderGoesUpWithCdupOrCwd)
{
    struct {
        std::string current;
        std::string first;
    } cases[] = {{"/pub/dir", "CDUP"}, {"/other", "CWD /pub/dir"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current);
        FakeFtpScript script;
        FakeFtpServer server(script);
        CLoggedFtpProtocol ftp;
        ASSERT_TRUE(ftp.Open(server.Port()));
        ftp.m_bAutoMode = true;
        ftp.m_csCurrentDir = c.current;
        EXPECT_TRUE(ftp.ShowFolder("/pub/dir/.."));
        ASSERT_FALSE(server.Commands().empty());
        EXPECT_EQ(server.Commands()[0], c.first);
    }
}

}  // namespace
