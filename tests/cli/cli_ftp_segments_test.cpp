// korvalo-cli get of a file large enough for several connections from real FTP servers
// on 127.0.0.1: every server with room for further logins, and one that takes a single
// login per address, where the file comes over the one connection it has. Over FTPS the
// servers require TLS for logins and data (and vsftpd and proftpd the session's reuse on
// data connections), so a further connection that is not fully encrypted fails its range.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/cli_process.h"
#include "support/ftp_test_server.h"
#include "support/temp_folder.h"

using namespace testsupport;

namespace {

int Count(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct SegmentCase {
    const char* server;
    const char* maxLogins;     // "" for the server's default
    bool severalConnections;   // whether further logins fetch ranges
    bool tls = false;
};

class CliFtpSegments : public testing::TestWithParam<SegmentCase> {};

TEST_P(CliFtpSegments, BigFileArrivesByteIdenticalOverTheLoginsTheServerTakes)
{
    const SegmentCase& param = GetParam();
    if (!FtpTestServer::Available(param.server))
        GTEST_SKIP() << FtpTestServer::WhyUnavailable(param.server);
    TempFolder root;
    TempFolder local;
    TempFolder work;
    // Not a multiple of any piece size: the last range ends mid-read.
    const std::string content = RandomBytes((13 << 20) + 12345, 91);
    WriteWholeFile(root / "big.bin", content);
    FtpTestServer server;
    if (*param.maxLogins)
        server.Set("MAX_LOGINS", param.maxLogins);
    ASSERT_TRUE(server.Start(param.server, root.Path(), param.tls, param.tls)) << server.Output();
    const std::string url = std::string(param.tls ? "ftps" : "ftp") + "://" + server.User() + ":" + server.Password() + "@127.0.0.1:" +
                            std::to_string(server.Port()) + "/big.bin";
    CliProcess cli(work);

    const CliResult got = param.tls ? cli.Run({"-q", "--ca-file", server.CertFile(), "get", "--connections", "4", url,
                                              local.Path() + "/"})
                                    : cli.Run({"-q", "get", "--connections", "4", url, local.Path() + "/"});
    const std::string log = ReadWholeFile(cli.Home() + "/Data/Logs/big.bin.log");
    ASSERT_EQ(got.status, 0) << got.All() << log;
    EXPECT_TRUE(ReadWholeFile(local / "big.bin") == content) << log;
    if (param.severalConnections) {
        // A range done, the largest one left is split: more ranges than connections.
        EXPECT_GE(Count(log, "Another connection fetches"), 4) << log;
        EXPECT_EQ(Count(log, "its range goes to"), 0) << log;
    } else {
        EXPECT_EQ(Count(log, "Another connection fetches"), 0) << log;
        EXPECT_NE(log.find("the file comes over one connection"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CliFtpSegments,
                         testing::Values(SegmentCase{"vsftpd", "", true}, SegmentCase{"pure-ftpd", "", true},
                                         SegmentCase{"proftpd", "", true}, SegmentCase{"vsftpd", "1", false},
                                         SegmentCase{"pure-ftpd", "1", false}, SegmentCase{"vsftpd", "", true, true},
                                         SegmentCase{"proftpd", "", true, true},
                                         SegmentCase{"pure-ftpd", "", true, true},
                                         SegmentCase{"vsftpd", "1", false, true}),
                         [](const testing::TestParamInfo<SegmentCase>& named) {
                             std::string name = named.param.server;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name + (named.param.tls ? "Tls" : "") +
                                    (*named.param.maxLogins ? "OneLoginPerAddress" : "");
                         });

}  // namespace
