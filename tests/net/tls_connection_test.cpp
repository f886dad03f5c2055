/*
 * Checks the command connection end to end against a local TLS test server. The first test trusts
 * the test authority, connects, sends a plain HTTP request and reads the header, then hands the
 * socket to TransferFileData, which must write the served file byte for byte and release the
 * socket. It needs the UI thread, a thread queue and a registered window in place before the
 * transfer. The second test serves a self-signed certificate and expects Connect1 to fail, leave
 * the socket invalid and report why.
 */
#include <gtest/gtest.h>

#include "support/folder_log_sink.h"
#include "net/command_connection.h"
#include "net/data_pump.h"
#include "platform/window_table.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"
#include "support/tls_test_server.h"

namespace {

// Answers every message with 0, so the connection has a registered window to post to during the
// transfer.
class NullFrame : public platform::WindowTarget {
public:
    platform::LRESULT WindowProc(platform::Message&) override { return 0; }
};

}  // namespace

TEST(TlsConnection, ConnectsOnTheGivenPortAndPumpsAFileThroughTheChannel)
{
    testsupport::TestCertificates certificates;
    testsupport::TempFolder served;
    // 300000 bytes whose values change from byte to byte, so a lost, doubled or reordered block
    // shows up in the final comparison.
    std::string content(300000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7919 >> 3);
    testsupport::WriteWholeFile(served / "file.bin", content);
    testsupport::TlsTestServer server;
    ASSERT_TRUE(server.Start(certificates.localhost.cert, certificates.localhost.key, {"-WWW"}, served.Path()))
        << server.Output();
    ASSERT_TRUE(CTlsSettings::AddCaFile(certificates.ca.cert));

    testsupport::TempFolder local;
    testsupport::CFolderLogSink app;
    app.m_csLogsDir = local.Path() + "/";
    platform::SetUiThread();
    platform::ThreadQueueScope queue;
    NullFrame frame;
    CCommandConnection connection;
    connection.m_pMainWnd = platform::RegisterWindow(&frame);

    SOCKET socket = INVALID_SOCKET;
    ASSERT_TRUE(connection.Connect1("localhost", server.Port(), socket, 5000, true)) << connection.m_csError;
    EXPECT_EQ(connection.m_dwLastError, 0u);
    std::string request = "GET /file.bin HTTP/1.0\r\n\r\n", header;
    // Passed by reference, so SendAndWait can report how much it sent.
    std::size_t length = request.size();
    ASSERT_TRUE(connection.SendAndWait(socket, request.data(), length));
    ASSERT_TRUE(connection.ReadString(socket, header, "\r\n\r\n", 5000)) << connection.m_csError;
    // rfind at position 0 only matches a prefix, so this checks that the header starts with the
    // status line.
    EXPECT_EQ(header.rfind("HTTP/1.0 200", 0), 0u) << header;

    CTransferRecord record;
    record.csDownloadTo = local.Path() + "/";
    record.csFileName = "file.bin";
    record.qwFileSize = content.size();
    record.m_nSocketKey = socket;
    record.m_dwWorkerThreadId = queue.Id();
    // The record names the target folder, the expected size, the socket and the queue of this
    // thread.
    EXPECT_EQ(TransferFileData(record, connection), 1);
    EXPECT_TRUE(testsupport::ReadWholeFile(local / "file.bin") == content);
    // Once the file is written, the transfer must have released the socket.
    EXPECT_FALSE(IsRegisteredSocket(socket));
    platform::UnregisterWindow(connection.m_pMainWnd);
}

TEST(TlsConnection, AnUntrustedCertificateFailsTheConnectWithAClearMessage)
{
    testsupport::TestCertificates certificates;
    testsupport::TlsTestServer server;
    ASSERT_TRUE(server.Start(certificates.selfSigned.cert, certificates.selfSigned.key)) << server.Output();
    CCommandConnection connection;
    SOCKET socket = INVALID_SOCKET;
    EXPECT_FALSE(connection.Connect1("localhost", server.Port(), socket, 5000, true));
    // A refused connect must not hand back a half-open socket.
    EXPECT_EQ(socket, INVALID_SOCKET);
    EXPECT_NE(connection.m_csError.find("The certificate of localhost is not trusted"), std::string::npos)
        << connection.m_csError;
    EXPECT_NE(connection.m_dwLastError, 0u);
}
