// The TLS channel against "openssl s_server" on 127.0.0.1, with certificates made for
// the test run; and the trust store file on its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/tls_channel.h"
#include "net/trust_store.h"
#include "support/temp_folder.h"
#include "support/test_certificates.h"
#include "support/tls_scripted_peer.h"
#include "support/tls_test_server.h"

using namespace std::chrono_literals;
using testsupport::CertificateFiles;
using testsupport::CertificateFingerprint;
using testsupport::ReadWholeFile;
using testsupport::TempFolder;
using testsupport::TestCertificates;
using testsupport::TlsTestServer;
using testsupport::WriteWholeFile;

namespace {

// Added authorities cannot be taken back, so the certificates are made once per process
// and the test authority is trusted for all tests.
struct SharedCertificates {
    // Declared before caAdded, so the certificates exist when AddCaFile reads the authority file.
    TestCertificates certs;
    bool caAdded = CTlsSettings::AddCaFile(certs.ca.cert);
};

const TestCertificates& Certs()
{
    // A function-local static: built on the first call, then shared by every later test in the
    // process.
    static SharedCertificates shared;
    // Checked on each call, so every test that uses the certificates fails if the authority could
    // not be added.
    EXPECT_TRUE(shared.caAdded);
    return shared.certs;
}

// A connected test socket. Receive and send time-outs turn a channel that waits for
// nothing into a failing test instead of a hanging one.
class TestSocket {
public:
    // A negative descriptor means the connect failed; the time-outs are set only on a real socket.
    explicit TestSocket(int port) : m_fd(testsupport::ConnectToLoopback(port))
    {
        timeval limit{5, 0};
        if (m_fd >= 0) {
            setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
    }
    ~TestSocket()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // Not copyable, because two copies would both close the same descriptor.
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

// Shuts the socket down when the test still waits after the limit, so that a channel
// ignoring its own time-out fails the test instead of hanging it.
class SocketWatchdog {
public:
    // The thread starts while the members are built; m_thread is declared last, so the mutex,
    // condition and flag exist before it runs.
    SocketWatchdog(int fd, std::chrono::milliseconds limit)
        : m_thread([this, fd, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              // wait_for with a predicate returns false only when the limit passed with m_bDone
              // still false; then the socket is shut down in both directions, which ends any
              // blocked read or write on it.
              if (!m_changed.wait_for(lock, limit, [this] { return m_bDone; }))
                  shutdown(fd, SHUT_RDWR);
          })
    {
    }
    // Sets the flag under the lock before notifying, so the thread cannot miss the wake-up, and
    // joins it before the members go away.
    ~SocketWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bDone = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bDone = false;
    std::thread m_thread;
};

// poll also returns a positive count on a hang-up or an error, so a closed socket counts as
// readable here.
bool SocketReadable(int fd, std::chrono::milliseconds limit)
{
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

// Bytes the kernel holds for the socket that nobody has read yet: ciphertext, not decrypted data.
// Returns -1 when ioctl fails.
int BytesWaitingOnSocket(int fd)
{
    int count = 0;
    return ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

// Reads until count bytes came, the channel ends, or nothing arrives for 5 s.
std::string ReadSome(CTlsChannel& channel, int fd, std::size_t count)
{
    // Bytes the channel already decrypted are read without polling, because the socket may be
    // empty even though data is ready.
    std::string data;
    char buffer[4096];
    while (data.size() < count && (channel.HasPendingData() || SocketReadable(fd, 5s))) {
        // Asks for no more than is still missing, and never more than the buffer holds. With count
        // npos the difference is huge, so the read is sized by the buffer.
        long n = channel.Recv(buffer, std::min(sizeof buffer, count - data.size()));
        // 0 is the end of the channel and a negative value a failure; both end the read with what
        // came so far.
        if (n <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

std::string ReadToEnd(CTlsChannel& channel, int fd)
{
    // npos as count leaves only the end of the channel or 5 s of silence to stop the loop.
    return ReadSome(channel, fd, std::string::npos);
}

// 3000 bytes served by "s_server -WWW" in pieces of 512, and the answer it sends.
const std::string& FileContent()
{
    // Built once on first use. Each byte is one of 90 printable characters starting at '!', so the
    // file text holds no line breaks and is the same in every run.
    static const std::string content = [] {
        std::string text;
        unsigned value = 12345;
        while (text.size() < 3000) {
            // A fixed seed and formula, so the content is the same on each call and in each run.
            value = value * 1103515245u + 12345u;
            text += static_cast<char>('!' + (value >> 16) % 90);
        }
        return text;
    }();
    return content;
}

const std::string kFileRequest = "GET /data.txt HTTP/1.0\r\n";
const std::string kFileAnswerHead = "HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n";

class TlsTest : public ::testing::Test {
protected:
    // Certs() runs first, so the authority is added before any handshake. Each test then gets its
    // own empty trust store path in its temporary folder and no certificate question.
    void SetUp() override
    {
        Certs();
        CTlsSettings::SetTrustStorePath(m_folder / "trusted-certificates");
        CTlsSettings::SetCertificateQuestion(nullptr);
    }
    void TearDown() override
    {
        // Resets the global settings, so a later test does not read this test's store or call a
        // question that holds references to its locals.
        CTlsSettings::SetTrustStorePath("");
        CTlsSettings::SetCertificateQuestion(nullptr);
    }

    // An s_server that answers kFileRequest with FileContent() in records of at most
    // 512 bytes, then sends its close-notify.
    bool StartFileServer(TlsTestServer& server, const CertificateFiles& files, std::vector<std::string> extra = {})
    {
        WriteWholeFile(m_folder / "data.txt", FileContent());
        // Appends the options the file server needs to any that the caller already gave.
        extra.insert(extra.end(), {"-WWW", "-max_send_frag", "512"});
        return server.Start(files.cert, files.key, extra, m_folder.Path());
    }

    void TrustInStore(const std::string& certPath, const std::string& host)
    {
        // Overwrites the whole store with this single line in the form "fingerprint host", so each
        // call replaces the pair written before it.
        WriteWholeFile(CTlsSettings::TrustStorePath(), CertificateFingerprint(certPath) + " " + host + "\n");
    }

    TempFolder m_folder;
};

TEST_F(TlsTest, CertificateOfAnAddedAuthorityPassesForTheNameAndTheAddress)
{
    TlsTestServer server;
    ASSERT_TRUE(server.Start(Certs().localhost.cert, Certs().localhost.key)) << server.Output();

    int connections = 0;
    // Checks the name against the certificate both as a DNS name and as an IP address.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        TestSocket socket(server.Port());
        CTlsChannel channel;
        ASSERT_TRUE(channel.Handshake(socket.Fd(), host, false)) << channel.Error();
        EXPECT_EQ(channel.LastError(), 0u);
        EXPECT_EQ(channel.Error(), "");
        EXPECT_TRUE(channel.IsOpen());
        EXPECT_FALSE(channel.SessionReused());
        // The handshake switches the socket to non-blocking mode for as long as the channel is
        // open.
        EXPECT_NE(fcntl(socket.Fd(), F_GETFL) & O_NONBLOCK, 0) << "non-blocking while the channel is open";

        std::string request = std::string("hello from ") + host + "\n";
        EXPECT_EQ(channel.Send(request.data(), request.size()), static_cast<long>(request.size()));
        EXPECT_TRUE(server.WaitForOutput(request, 5s)) << server.Output();
        ASSERT_TRUE(server.WriteInput("answer from the server\n"));
        // 23 is the length of the answer line, newline included.
        EXPECT_EQ(ReadSome(channel, socket.Fd(), 23), "answer from the server\n");

        channel.Shutdown();
        EXPECT_EQ(fcntl(socket.Fd(), F_GETFL) & O_NONBLOCK, 0) << "blocking again once the channel is shut";
        // A second Shutdown must do nothing harmful: the checks below still find the channel
        // closed.
        channel.Shutdown();
        EXPECT_FALSE(channel.IsOpen());
        // After the shutdown, Send fails with -1 and Recv reports the end with 0.
        EXPECT_EQ(channel.Send("x", 1), -1);
        char byte;
        EXPECT_EQ(channel.Recv(&byte, 1), 0);
        // s_server prints DONE when a close-notify arrives (the socket is still open here).
        EXPECT_TRUE(server.WaitForOutput("DONE", 5s, ++connections)) << server.Output();
    }
    // A chain that passes its checks is never written to the trust store.
    EXPECT_FALSE(std::filesystem::exists(CTlsSettings::TrustStorePath()));

    // Without a name nothing can match it: a valid chain alone is not enough.
    TestSocket socket(server.Port());
    CTlsChannel channel;
    // An empty host name fails the name check even though the chain is valid.
    EXPECT_FALSE(channel.Handshake(socket.Fd(), "", false));
    EXPECT_EQ(channel.LastError(), static_cast<std::uint32_t>(X509_V_ERR_HOSTNAME_MISMATCH));
}

// files is a function pointer, so the static table does not call Certs() at start-up; the
// certificates are made only when a test uses them.
struct FailingCertificate {
    const char* label;
    const CertificateFiles& (*files)();
    const char* host;
    std::uint32_t firstError;
};

const FailingCertificate kFailingCertificates[] = {
    {"self-signed", []() -> const CertificateFiles& { return Certs().selfSigned; }, "localhost",
     X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    {"expired", []() -> const CertificateFiles& { return Certs().expired; }, "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
    {"other name", []() -> const CertificateFiles& { return Certs().otherName; }, "localhost",
     X509_V_ERR_HOSTNAME_MISMATCH},
    {"other address", []() -> const CertificateFiles& { return Certs().otherName; }, "127.0.0.1",
     X509_V_ERR_IP_ADDRESS_MISMATCH},
    // The chain fails before the name does: the first failure is the one kept.
    {"self-signed for another name", []() -> const CertificateFiles& { return Certs().selfSigned; }, "other.example",
     X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
};

TEST_F(TlsTest, FailingCertificateIsRefusedUnlessItsFingerprintIsStoredForTheHost)
{
    for (const FailingCertificate& c : kFailingCertificates) {
        SCOPED_TRACE(c.label);
        TlsTestServer server;
        ASSERT_TRUE(server.Start(c.files().cert, c.files().key)) << server.Output();
        // Each case starts with no stored trust, so the first handshake shows the bare failure.
        std::filesystem::remove(CTlsSettings::TrustStorePath());
        // The expected message ends with OpenSSL's own text for the first error.
        std::string reason = X509_verify_cert_error_string(c.firstError);

        {
            TestSocket socket(server.Port());
            CTlsChannel channel;
            EXPECT_FALSE(channel.Handshake(socket.Fd(), c.host, false));
            EXPECT_EQ(channel.LastError(), c.firstError);
            EXPECT_EQ(channel.Error(), std::string("The certificate of ") + c.host + " is not trusted: " + reason);
            EXPECT_FALSE(channel.IsOpen());
            // A refused handshake keeps no session to resume.
            EXPECT_EQ(channel.Session(), nullptr);
        }
        {
            // Trusted for another name only.
            TrustInStore(c.files().cert, "elsewhere.example");
            TestSocket socket(server.Port());
            CTlsChannel channel;
            EXPECT_FALSE(channel.Handshake(socket.Fd(), c.host, false));
        }
        {
            // Replaces the line for the other host with the pair for this host.
            TrustInStore(c.files().cert, c.host);
            TestSocket socket(server.Port());
            CTlsChannel channel;
            ASSERT_TRUE(channel.Handshake(socket.Fd(), c.host, false)) << channel.Error();
            // Trust from the store accepts the connection but does not clear the first
            // verification error.
            EXPECT_EQ(channel.LastError(), c.firstError) << "the first failing check is kept";
            ASSERT_TRUE(server.WriteInput("trusted\n"));
            EXPECT_EQ(ReadSome(channel, socket.Fd(), 8), "trusted\n");
        }
    }
}

TEST_F(TlsTest, RequiredCertificateIsTheOnlyOneTakenWhateverTheOtherChecksSay)
{
    // A question that would accept anything: a required certificate never asks it.
    int asked = 0;
    // Handshakes below are interactive, so without the pin this question would be asked and would
    // accept every certificate.
    CTlsSettings::SetCertificateQuestion([&asked](const CCertificateInfo&) {
        ++asked;
        return ETrustAnswer::TrustOnce;
    });
    struct Case {
        const char* label;
        const CertificateFiles& served;
        const CertificateFiles& required;
        bool accepted;
    };
    // The third case serves a certificate that passes every check; the fourth requires a valid one
    // but is served a self-signed one. Both are refused because the fingerprint differs.
    const Case cases[] = {
        {"the same self-signed one, trusted nowhere", Certs().selfSigned, Certs().selfSigned, true},
        {"the same one of the authority", Certs().localhost, Certs().localhost, true},
        {"another one that passes every check", Certs().localhost, Certs().selfSigned, false},
        {"another one that fails its checks", Certs().selfSigned, Certs().localhost, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TlsTestServer server;
        ASSERT_TRUE(server.Start(c.served.cert, c.served.key)) << server.Output();
        TestSocket socket(server.Port());
        CTlsChannel channel;
        // The pin is set before the handshake and compared with the fingerprint of the served
        // certificate.
        channel.RequireCertificate(CertificateFingerprint(c.required.cert));
        const bool accepted = channel.Handshake(socket.Fd(), "localhost", true);
        EXPECT_EQ(accepted, c.accepted) << channel.Error();
        if (accepted) {
            EXPECT_EQ(channel.PeerFingerprint(), CertificateFingerprint(c.served.cert));
            ASSERT_TRUE(server.WriteInput("pinned\n"));
            EXPECT_EQ(ReadSome(channel, socket.Fd(), 7), "pinned\n");
        } else {
            EXPECT_NE(channel.Error().find("another certificate"), std::string::npos) << channel.Error();
            // A refusal names the fingerprint that was actually served.
            EXPECT_NE(channel.Error().find(CertificateFingerprint(c.served.cert)), std::string::npos) << channel.Error();
            EXPECT_FALSE(channel.IsOpen());
            EXPECT_EQ(channel.PeerFingerprint(), "");
        }
    }
    // Over all four cases the question was never asked and nothing was stored.
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(std::filesystem::exists(CTlsSettings::TrustStorePath()));
}

TEST_F(TlsTest, CertificateQuestionDecidesOnlyForInteractiveConnections)
{
    struct Case {
        const char* label;
        bool interactive;
        std::optional<ETrustAnswer> answer;   // nullopt: no question set
        bool asked;
        bool accepted;
        bool stored;
        const char* errorStart;   // of the text of a refused set-up
    };
    // Only an interactive connection with a question set asks it. Of the answers, only TrustAlways
    // writes the store; Refuse and the two cases that ask nothing are told apart by the start of
    // the error text.
    const Case cases[] = {
        {"always", true, ETrustAnswer::TrustAlways, true, true, true, ""},
        {"once", true, ETrustAnswer::TrustOnce, true, true, false, ""},
        {"refuse", true, ETrustAnswer::Refuse, true, false, false, "The certificate of localhost was refused: "},
        {"unattended", false, ETrustAnswer::TrustAlways, false, false, false,
         "The certificate of localhost is not trusted: "},
        {"no question", true, std::nullopt, false, false, false, "The certificate of localhost is not trusted: "},
    };
    const CertificateFiles& files = Certs().selfSigned;
    TlsTestServer server;
    ASSERT_TRUE(server.Start(files.cert, files.key)) << server.Output();
    const std::string store = CTlsSettings::TrustStorePath();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Removed before each case, so an earlier TrustAlways does not decide this one.
        std::filesystem::remove(store);
        std::vector<CCertificateInfo> asked;
        if (c.answer) {
            ETrustAnswer answer = *c.answer;
            // The lambda captures the answer by value and the vector by reference, so each call is
            // recorded in this pass's vector.
            CTlsSettings::SetCertificateQuestion([&asked, answer](const CCertificateInfo& info) {
                asked.push_back(info);
                return answer;
            });
        } else {
            CTlsSettings::SetCertificateQuestion(nullptr);
        }

        {
            TestSocket socket(server.Port());
            CTlsChannel channel;
            bool accepted = channel.Handshake(socket.Fd(), "localhost", c.interactive);
            EXPECT_EQ(accepted, c.accepted) << channel.Error();
            EXPECT_EQ(channel.IsOpen(), c.accepted);
            // Accepted or not, the first failing check stays the self-signed error.
            EXPECT_EQ(channel.LastError(), static_cast<std::uint32_t>(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
            if (c.accepted) {
                EXPECT_EQ(channel.Error(), "");
            } else {
                EXPECT_EQ(channel.Error().rfind(c.errorStart, 0), 0u) << channel.Error();
            }
        }
        // ASSERT rather than EXPECT, because asked[0] is read just below.
        ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            const CCertificateInfo& info = asked[0];
            EXPECT_EQ(info.csHost, "localhost");
            EXPECT_EQ(info.csFingerprint, CertificateFingerprint(files.cert));
            EXPECT_EQ(info.dwError, static_cast<std::uint32_t>(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
            EXPECT_EQ(info.csError, X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
            EXPECT_NE(info.csSubject.find("CN = localhost"), std::string::npos) << info.csSubject;
            // Issuer equals subject because the certificate is self-signed.
            EXPECT_EQ(info.csIssuer, info.csSubject);
            EXPECT_NE(info.csNotBefore.find("GMT"), std::string::npos) << info.csNotBefore;
            EXPECT_NE(info.csNotAfter.find("GMT"), std::string::npos) << info.csNotAfter;
        }

        EXPECT_EQ(std::filesystem::exists(store), c.stored);
        if (c.stored) {
            struct stat status {};
            ASSERT_EQ(stat(store.c_str(), &status), 0);
            // The store is readable and writable by its owner only.
            EXPECT_EQ(status.st_mode & 0777, 0600u);
            EXPECT_EQ(ReadWholeFile(store), CertificateFingerprint(files.cert) + " localhost\n");
        }
        // What was stored decides an unattended connection without asking.
        TestSocket socket(server.Port());
        CTlsChannel later;
        // The second handshake is unattended and asks nothing, so it succeeds only when the first
        // case stored the pair.
        EXPECT_EQ(later.Handshake(socket.Fd(), "localhost", false), c.stored) << later.Error();
        // Still one question at most: the unattended handshake added none.
        EXPECT_EQ(asked.size(), c.asked ? 1u : 0u);
    }
}

TEST_F(TlsTest, ClientCertificateRequestsAreAnsweredWithoutOne)
{
    struct Case {
        const char* option;    // -verify asks for a certificate, -Verify insists on one
        const char* version;
        bool works;
    };
    // With -verify the server asks for a client certificate and goes on without one; with -Verify
    // it insists. Each mode runs under TLS 1.2 and TLS 1.3.
    for (const Case& c : {Case{"-verify", "-tls1_2", true}, Case{"-verify", "-tls1_3", true},
                          Case{"-Verify", "-tls1_2", false}, Case{"-Verify", "-tls1_3", false}}) {
        SCOPED_TRACE(std::string(c.option) + " " + c.version);
        TlsTestServer server;
        ASSERT_TRUE(server.Start(Certs().localhost.cert, Certs().localhost.key, {c.option, "1", c.version}))
            << server.Output();
        TestSocket socket(server.Port());
        CTlsChannel channel;
        bool set = channel.Handshake(socket.Fd(), "localhost", true);
        if (c.works) {
            ASSERT_TRUE(set) << channel.Error();
            ASSERT_TRUE(server.WriteInput("served\n"));
            EXPECT_EQ(ReadSome(channel, socket.Fd(), 7), "served\n");
            continue;
        }
        // Under TLS 1.3 the refusal comes after the client's side of the handshake ended.
        if (set) {
            EXPECT_EQ(std::string(c.version), "-tls1_3");
            EXPECT_TRUE(channel.WaitReadable(5000));
            char buffer[16];
            // -1 and not 0: the refusal must not look like an ordinary end of the data.
            EXPECT_EQ(channel.Recv(buffer, sizeof buffer), -1) << "the refusal is a failure, not the end of the data";
        }
        EXPECT_EQ(channel.Error(), "The server localhost asks for a client certificate; none is set up");
        EXPECT_NE(channel.LastError(), 0u);
    }
}

TEST_F(TlsTest, HandshakeWithAServerThatSpeaksNoTlsEndsInTime)
{
    // The time-out passed to Handshake below, in milliseconds.
    const std::uint32_t timeoutMs = 300;
    {
        testsupport::SilentServer silent;
        ASSERT_NE(silent.Port(), 0);
        TestSocket socket(silent.Port());
        // If the channel ignores its own time-out, the socket is shut down after 3 s and the
        // elapsed-time check fails instead of the test hanging.
        SocketWatchdog watchdog(socket.Fd(), 3s);
        CTlsChannel channel;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(channel.Handshake(socket.Fd(), "localhost", false, nullptr, timeoutMs));
        auto elapsed = std::chrono::steady_clock::now() - start;
        // 250 ms instead of 300 leaves room for timer slack while still proving that the channel
        // waited.
        EXPECT_GE(elapsed, 250ms);
        EXPECT_LT(elapsed, 3s);
        EXPECT_EQ(channel.Error(), "The TLS handshake with localhost timed out: no answer within 300 ms");
        EXPECT_EQ(channel.LastError(), static_cast<std::uint32_t>(ETIMEDOUT));
        // A failed handshake must also put the socket back in blocking mode.
        EXPECT_EQ(fcntl(socket.Fd(), F_GETFL) & O_NONBLOCK, 0);
    }
    {
        // A plain-text greeting and a close, as from an FTP server on the wrong port.
        testsupport::SilentServer listener;
        TestSocket socket(listener.Port());
        std::thread peer([&listener] {
            int accepted = accept(listener.Fd(), nullptr, nullptr);
            if (accepted >= 0) {
                const char greeting[] = "220 Service ready\r\n";
                (void)!write(accepted, greeting, sizeof greeting - 1);
                close(accepted);
            }
        });
        SocketWatchdog watchdog(socket.Fd(), 3s);
        CTlsChannel channel;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(channel.Handshake(socket.Fd(), "localhost", false, nullptr, 5000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_EQ(channel.Error().rfind("The TLS handshake with localhost failed: ", 0), 0u) << channel.Error();
        EXPECT_NE(channel.LastError(), 0u);
        peer.join();
    }
    {
        // The start of a record, then a byte every 100 ms: each wait is answered in time,
        // the handshake as a whole is not.
        testsupport::SilentServer listener;
        TestSocket socket(listener.Port());
        // Set once the handshake gave up, so the peer stops sending and the join below does not
        // wait for all 100 bytes.
        std::atomic<bool> done = false;
        std::thread peer([&] {
            int accepted = accept(listener.Fd(), nullptr, nullptr);
            if (accepted < 0)
                return;
            const char header[] = {'\x16', '\x03', '\x03', '\x40', '\x00'};
            bool sent = send(accepted, header, sizeof header, MSG_NOSIGNAL) == sizeof header;
            // Up to 100 bytes, one every 100 ms. The loop stops as soon as a send fails or the
            // client is done.
            for (int i = 0; sent && !done && i < 100; ++i) {
                std::this_thread::sleep_for(100ms);
                sent = send(accepted, "x", 1, MSG_NOSIGNAL) == 1;
            }
            close(accepted);
        });
        CTlsChannel channel;
        // Each byte arrives well within the 300 ms each wait is given, so only the limit on the
        // whole handshake can end it; for a per-wait time-out of 300 ms that limit is 900 ms.
        EXPECT_FALSE(channel.Handshake(socket.Fd(), "localhost", false, nullptr, timeoutMs));
        done = true;
        EXPECT_EQ(channel.Error(), "The TLS handshake with localhost timed out: not done within 900 ms");
        peer.join();
    }
}

TEST_F(TlsTest, RecordsAlreadyReceivedAreReadWithoutWaitingOnAnEmptySocket)
{
    TlsTestServer server;
    ASSERT_TRUE(StartFileServer(server, Certs().localhost)) << server.Output();
    TestSocket socket(server.Port());
    CTlsChannel channel;
    ASSERT_TRUE(channel.Handshake(socket.Fd(), "localhost", false)) << channel.Error();
    ASSERT_EQ(channel.Send(kFileRequest.data(), kFileRequest.size()), static_cast<long>(kFileRequest.size()));

    // The whole answer is sent at once, in records of 512 bytes. Each read must find its
    // bytes decrypted already, read ahead, or waiting on the socket: a channel that took
    // them off the socket but reports nothing pending would leave a caller waiting for
    // the socket here.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Waits until at least as many bytes as the file holds sit unread on the socket. The records
    // add their own bytes, so this is only a lower bound on the whole answer.
    while (BytesWaitingOnSocket(socket.Fd()) < static_cast<int>(FileContent().size()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::string received;
    std::vector<long> reads;
    char buffer[16384];
    for (;;) {
        // With the whole answer already received, every read must find data either in the channel
        // or on the socket.
        ASSERT_TRUE(channel.HasPendingData() || SocketReadable(socket.Fd(), 2s))
            << "stalled after " << received.size() << " bytes";
        long n = channel.Recv(buffer, sizeof buffer);
        // 0 is the end of the channel: here it comes from the server's close-notify after the
        // file.
        if (n == 0)
            break;
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
        reads.push_back(n);
    }
    EXPECT_EQ(received, kFileAnswerHead + FileContent());
    // The records that had arrived come in one read, not one read per record.
    ASSERT_FALSE(reads.empty());
    // The answer is 3045 bytes, the 45-byte head plus the file, which needs at least 6 records of
    // 512 bytes. A first read over 512 proves that it took more than one record.
    EXPECT_GT(reads.front(), 512);
    // Fewer than 6 reads for at least 6 records, so several reads took several records at once.
    EXPECT_LT(reads.size(), 6u);
}

TEST_F(TlsTest, OneByteReadsAreServedFromDecryptedBytesWithoutTouchingTheSocket)
{
    TlsTestServer server;
    ASSERT_TRUE(StartFileServer(server, Certs().localhost)) << server.Output();
    TestSocket socket(server.Port());
    CTlsChannel channel;
    ASSERT_TRUE(channel.Handshake(socket.Fd(), "localhost", false)) << channel.Error();
    ASSERT_EQ(channel.Send(kFileRequest.data(), kFileRequest.size()), static_cast<long>(kFileRequest.size()));

    const std::string expected = kFileAnswerHead + FileContent();
    std::string received;
    int servedFromPending = 0;
    while (received.size() < expected.size()) {
        // Read before Recv, because Recv changes what is pending.
        bool pending = channel.HasPendingData();
        ASSERT_TRUE(pending || SocketReadable(socket.Fd(), 2s)) << "stalled after " << received.size() << " bytes";
        // The count before the read, so the check below can see whether this read took bytes from
        // the socket.
        int onSocketBefore = BytesWaitingOnSocket(socket.Fd());
        char byte;
        ASSERT_EQ(channel.Recv(&byte, 1), 1) << channel.Error();
        received += byte;
        if (pending) {
            // More bytes may arrive meanwhile, but none may have been taken.
            EXPECT_GE(BytesWaitingOnSocket(socket.Fd()), onSocketBefore) << "at byte " << received.size();
            ++servedFromPending;
        }
        if (received.size() == 1) {
            // A record holds more than one byte, so after the first byte the rest of that record
            // must be pending.
            EXPECT_TRUE(channel.HasPendingData()) << "a record holds more than one byte";
        }
    }
    EXPECT_EQ(received, expected);
    // At most one read per record goes to the socket.
    EXPECT_GE(servedFromPending, static_cast<int>(expected.size()) - 8);
}

TEST_F(TlsTest, EndOfTheChannelWithAndWithoutCloseNotify)
{
    {
        SCOPED_TRACE("close-notify");
        TlsTestServer server;
        ASSERT_TRUE(StartFileServer(server, Certs().localhost)) << server.Output();
        TestSocket socket(server.Port());
        CTlsChannel channel;
        ASSERT_TRUE(channel.Handshake(socket.Fd(), "localhost", false)) << channel.Error();
        ASSERT_EQ(channel.Send(kFileRequest.data(), kFileRequest.size()), static_cast<long>(kFileRequest.size()));
        const std::string expected = kFileAnswerHead + FileContent();
        // ReadSome stops once the expected count arrived, so the close-notify is still unread
        // here.
        EXPECT_EQ(ReadSome(channel, socket.Fd(), expected.size()), expected);
        // The close-notify follows the last record: the next read ends, and so does every later one.
        char buffer[100];
        EXPECT_EQ(channel.Recv(buffer, sizeof buffer), 0);
        // A second read after the end must report the end again.
        EXPECT_EQ(channel.Recv(buffer, sizeof buffer), 0);
        EXPECT_EQ(channel.LastError(), 0u) << channel.Error();
        EXPECT_EQ(channel.Error(), "");
        EXPECT_TRUE(channel.ClosedCleanly());
    }
    {
        SCOPED_TRACE("server gone");
        TlsTestServer server;
        ASSERT_TRUE(server.Start(Certs().localhost.cert, Certs().localhost.key)) << server.Output();
        TestSocket socket(server.Port());
        CTlsChannel channel;
        ASSERT_TRUE(channel.Handshake(socket.Fd(), "localhost", false)) << channel.Error();
        ASSERT_TRUE(server.WriteInput("last words\n"));
        EXPECT_EQ(ReadSome(channel, socket.Fd(), 11), "last words\n");
        // The server process dies without a close-notify, so the TCP connection just ends.
        server.Kill();
        char buffer[100];
        // 0 still marks the end, but unlike the clean case LastError and Error are set and
        // ClosedCleanly stays false.
        EXPECT_EQ(channel.Recv(buffer, sizeof buffer), 0);
        EXPECT_NE(channel.LastError(), 0u);
        EXPECT_EQ(channel.Error(),
                  "The TLS connection with localhost failed: the server closed the connection without a close-notify");
        EXPECT_EQ(channel.Recv(buffer, sizeof buffer), 0);
        EXPECT_FALSE(channel.ClosedCleanly());
    }
    {
        SCOPED_TRACE("a forged record");
        testsupport::SilentServer listener;
        TestSocket socket(listener.Port());
        std::thread peer([&] {
            int accepted = accept(listener.Fd(), nullptr, nullptr);
            if (accepted < 0)
                return;
            {
                // The scripted peer completes a handshake, sends one good record and then a forged
                // one, and keeps reading until the client closes the connection.
                testsupport::ScriptedTlsPeer tls(accepted, Certs().localhost.cert, Certs().localhost.key);
                if (tls.Accept() && tls.Send("first part") && tls.SendForgedRecord())
                    tls.ReceiveUntil("never sent");   // until the client gives up
            }
            close(accepted);
        });
        CTlsChannel channel;
        ASSERT_TRUE(channel.Handshake(socket.Fd(), "localhost", false)) << channel.Error();
        EXPECT_EQ(ReadSome(channel, socket.Fd(), 10), "first part");
        char buffer[100];
        // -1 and not 0: a record that fails its check must not be read as the end of the data.
        EXPECT_EQ(channel.Recv(buffer, sizeof buffer), -1) << "a record that fails its check is no end of the data";
        EXPECT_NE(channel.Error().find("The TLS connection with localhost failed: "), std::string::npos) << channel.Error();
        // The failure sticks: later reads fail the same way.
        EXPECT_EQ(channel.Recv(buffer, sizeof buffer), -1);
        EXPECT_FALSE(channel.ClosedCleanly());
        channel.Shutdown();
        // Shutting the socket down ends the peer's ReceiveUntil, so the join below does not wait
        // forever.
        shutdown(socket.Fd(), SHUT_RDWR);
        peer.join();
    }
}

TEST_F(TlsTest, WaitReadableLooksPastRecordsThatCarryNoData)
{
    TlsTestServer server;
    // Only TLS 1.3 sends session tickets after the handshake, which is what this test needs.
    ASSERT_TRUE(server.Start(Certs().localhost.cert, Certs().localhost.key, {"-tls1_3"})) << server.Output();
    TestSocket socket(server.Port());
    CTlsChannel channel;
    ASSERT_TRUE(channel.Handshake(socket.Fd(), "localhost", false)) << channel.Error();

    // The session tickets make the socket readable although no data was sent.
    EXPECT_TRUE(SocketReadable(socket.Fd(), 2s));
    auto start = std::chrono::steady_clock::now();
    // The tickets make the socket readable, but they carry no application data, so WaitReadable
    // must keep waiting until its 300 ms run out instead of returning true.
    EXPECT_FALSE(channel.WaitReadable(300));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    // Waiting took the tickets in, so the channel now holds a session.
    EXPECT_NE(channel.Session(), nullptr) << "the tickets were taken in";

    ASSERT_TRUE(server.WriteInput("now some data\n"));
    EXPECT_TRUE(channel.WaitReadable(5000));
    EXPECT_EQ(ReadSome(channel, socket.Fd(), 14), "now some data\n");

    server.Kill();
    // The end of the connection also counts as readable; the following Recv reports it with 0 and
    // sets the error.
    EXPECT_TRUE(channel.WaitReadable(5000));
    char buffer[16];
    EXPECT_EQ(channel.Recv(buffer, sizeof buffer), 0);
    EXPECT_NE(channel.LastError(), 0u);
}

TEST_F(TlsTest, SecondConnectionResumesTheSessionOfTheFirst)
{
    // TLS 1.2 and TLS 1.3 hand out their sessions at different times, so both are checked.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        TlsTestServer server;
        ASSERT_TRUE(StartFileServer(server, Certs().localhost, {version})) << server.Output();

        std::shared_ptr<CTlsSession> session;
        {
            TestSocket socket(server.Port());
            CTlsChannel first;
            ASSERT_TRUE(first.Handshake(socket.Fd(), "localhost", false)) << first.Error();
            if (std::string(version) == "-tls1_3") {
                // Under TLS 1.3 the session exists only after the tickets that follow the
                // handshake were read.
                EXPECT_EQ(first.Session(), nullptr) << "TLS 1.3 tickets come after the handshake";
            }
            ASSERT_EQ(first.Send(kFileRequest.data(), kFileRequest.size()), static_cast<long>(kFileRequest.size()));
            // Reading to the end also takes in any tickets that came with the answer.
            ReadToEnd(first, socket.Fd());
            session = first.Session();
            ASSERT_NE(session, nullptr);
            EXPECT_FALSE(first.SessionReused());
        }
        TestSocket socket(server.Port());
        CTlsChannel second;
        // The session of the first channel is offered on a new socket to the same server.
        ASSERT_TRUE(second.Handshake(socket.Fd(), "localhost", false, session)) << second.Error();
        EXPECT_TRUE(second.SessionReused());
        EXPECT_EQ(second.LastError(), 0u);
        ASSERT_EQ(second.Send(kFileRequest.data(), kFileRequest.size()), static_cast<long>(kFileRequest.size()));
        EXPECT_EQ(ReadToEnd(second, socket.Fd()), kFileAnswerHead + FileContent());
    }
}

TEST_F(TlsTest, EachTls13TicketIsOfferedOnce)
{
    TlsTestServer server;
    // The server sends two tickets for each connection.
    ASSERT_TRUE(StartFileServer(server, Certs().localhost, {"-tls1_3", "-num_tickets", "2"})) << server.Output();
    auto fetch = [](CTlsChannel& channel, int fd) {
        ASSERT_EQ(channel.Send(kFileRequest.data(), kFileRequest.size()), static_cast<long>(kFileRequest.size()));
        EXPECT_EQ(ReadToEnd(channel, fd), kFileAnswerHead + FileContent());
    };
    // The test server serves one connection at a time; the channel keeps its tickets after it closed.
    CTlsChannel control;
    {
        TestSocket controlSocket(server.Port());
        ASSERT_TRUE(control.Handshake(controlSocket.Fd(), "localhost", false)) << control.Error();
        fetch(control, controlSocket.Fd());
        control.Shutdown();
    }

    // Each call hands out a ticket not yet offered, so two calls yield two different sessions.
    std::shared_ptr<CTlsSession> first = control.Session();
    std::shared_ptr<CTlsSession> second = control.Session();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second) << "two tickets, two different offers";
    // With both tickets handed out, the next call returns first again, so the newest ticket is the
    // one handed out first.
    EXPECT_EQ(control.Session(), first) << "with none unused left, the newest is offered again";

    for (const auto& ticket : {first, second}) {
        TestSocket socket(server.Port());
        CTlsChannel data;
        // Each ticket must resume on its own connection.
        ASSERT_TRUE(data.Handshake(socket.Fd(), "localhost", false, ticket)) << data.Error();
        EXPECT_TRUE(data.SessionReused());
        fetch(data, socket.Fd());
        data.Shutdown();
    }
    // Tickets that arrive on the data channels stay with those channels; the control channel still
    // offers its own newest ticket.
    EXPECT_EQ(control.Session(), first) << "tickets of the resumed connections stay theirs";
}

TEST_F(TlsTest, ACutConnectionLeavesItsSessionResumableForTheNext)
{
    TlsTestServer server;
    ASSERT_TRUE(StartFileServer(server, Certs().localhost, {"-tls1_2"})) << server.Output();
    std::shared_ptr<CTlsSession> session;
    {
        TestSocket socket(server.Port());
        CTlsChannel control;
        // Under TLS 1.2 the session exists right after the handshake, so nothing has to be read
        // first.
        ASSERT_TRUE(control.Handshake(socket.Fd(), "localhost", false)) << control.Error();
        session = control.Session();
        ASSERT_NE(session, nullptr);
    }
    // Two attempts: the second resumes only if the first cut left the session usable.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        TestSocket socket(server.Port());
        CTlsChannel data;
        ASSERT_TRUE(data.Handshake(socket.Fd(), "localhost", false, session)) << data.Error();
        EXPECT_TRUE(data.SessionReused());
        // The connection breaks under the channel: it ends without a close-notify.
        ::shutdown(socket.Fd(), SHUT_RDWR);
        // Send on the cut connection fails with -1.
        EXPECT_EQ(data.Send(kFileRequest.data(), kFileRequest.size()), -1);
    }
}

TEST_F(TlsTest, ResumedSessionCarriesTheOutcomeOfItsChecksAndOnlyToItsServer)
{
    // Trusted once by the user: its data connection resumes without another question
    // and with the same first failing check.
    const CertificateFiles& files = Certs().selfSigned;
    int questions = 0;
    CTlsSettings::SetCertificateQuestion([&questions](const CCertificateInfo&) {
        ++questions;
        return ETrustAnswer::TrustOnce;
    });
    TlsTestServer server;
    ASSERT_TRUE(StartFileServer(server, files)) << server.Output();
    std::shared_ptr<CTlsSession> session;
    {
        TestSocket socket(server.Port());
        CTlsChannel control;
        // Interactive, so the question is asked once and the certificate is trusted once without
        // being stored.
        ASSERT_TRUE(control.Handshake(socket.Fd(), "localhost", true)) << control.Error();
        ASSERT_EQ(control.Send(kFileRequest.data(), kFileRequest.size()), static_cast<long>(kFileRequest.size()));
        ReadToEnd(control, socket.Fd());
        session = control.Session();
        ASSERT_NE(session, nullptr);
    }
    {
        TestSocket socket(server.Port());
        CTlsChannel data;
        // Unattended and with the session: it resumes without a question and reports the same
        // first failing check.
        ASSERT_TRUE(data.Handshake(socket.Fd(), "localhost", false, session)) << data.Error();
        EXPECT_TRUE(data.SessionReused());
        EXPECT_EQ(data.LastError(), static_cast<std::uint32_t>(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
    }
    // The resumed connection asked nothing: one question in all.
    EXPECT_EQ(questions, 1);

    // Another server cannot resume it: its certificate is checked in full and refused.
    TlsTestServer other;
    // Another server process with the same certificate cannot resume the session, so the full
    // checks run and, unattended and unstored, refuse it.
    ASSERT_TRUE(other.Start(files.cert, files.key)) << other.Output();
    TestSocket socket(other.Port());
    CTlsChannel channel;
    EXPECT_FALSE(channel.Handshake(socket.Fd(), "localhost", false, session));
    EXPECT_FALSE(channel.SessionReused());
    EXPECT_EQ(channel.LastError(), static_cast<std::uint32_t>(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT));
}

// ---------------------------------------------------------------------------------------
// The trust store file

const char kPrint[] = "ab:cd:ef:01";

// The authorities are read only when the first TLS connection needs them, so a file is
// checked when it is added: a wrong one is refused then, before or after that connection.
TEST(TlsSettings, AnAuthorityFileWithoutCertificatesIsRefusedWhenAdded)
{
    TempFolder folder;
    WriteWholeFile(folder / "notes.pem", "no certificate here\n");
    // A missing file and a file without any certificate are both refused when added.
    for (const std::string& path : {folder / "missing.pem", folder / "notes.pem"})
        EXPECT_FALSE(CTlsSettings::AddCaFile(path)) << path;
}

TEST(TrustStore, ReadsPairsAndSkipsWhatIsNotAPair)
{
    TempFolder folder;
    // The store file does not exist yet.
    CTrustStore store(folder / "trusted");
    EXPECT_FALSE(store.IsTrusted(kPrint, "ftp.example.com")) << "a missing file trusts nothing";

    // Covers a CRLF line end, an empty line, a single field, three fields, extra spaces and a last
    // line without its end.
    WriteWholeFile(store.Path(),
                   "ab:cd:ef:01 ftp.example.com\n"
                   "11:22 other.example\r\n"
                   "\n"
                   "33:44\n"
                   "55:66 three fields.example x\n"
                   "  77:88   spaced.example  \n"
                   "99:aa last.example");
    struct Query {
        const char* fingerprint;
        const char* host;
        bool trusted;
    };
    // Fingerprint and host both match regardless of case, a pair counts only for its own host,
    // lines with one or three fields trust nothing, extra spaces and a CR are ignored, and a
    // fingerprint must match whole, not as a prefix.
    const Query queries[] = {
        {kPrint, "ftp.example.com", true},
        {"AB:CD:EF:01", "FTP.Example.COM", true},
        {kPrint, "other.example", false},
        {"11:22", "other.example", true},
        {"33:44", "", false},
        {"55:66", "three", false},
        {"77:88", "spaced.example", true},
        {"99:aa", "last.example", true},
        {"ab:cd:ef", "ftp.example.com", false},
    };
    for (const Query& q : queries)
        EXPECT_EQ(store.IsTrusted(q.fingerprint, q.host), q.trusted) << q.fingerprint << " " << q.host;
}

TEST(TrustStore, AddCreatesAPrivateFileAndStoresEachPairOnce)
{
    TempFolder folder;
    // Add creates the missing folders on the path.
    CTrustStore store(folder / "missing/folder/trusted");
    std::string error;
    ASSERT_TRUE(store.Add(kPrint, "ftp.example.com", error)) << error;
    // Adding a pair already there succeeds but writes nothing, also when the host differs only in
    // case.
    ASSERT_TRUE(store.Add(kPrint, "ftp.example.com", error)) << error;
    ASSERT_TRUE(store.Add(kPrint, "FTP.EXAMPLE.COM", error)) << error;
    ASSERT_TRUE(store.Add(kPrint, "mirror.example.com", error)) << error;
    // The host is stored in the case of its first Add.
    EXPECT_EQ(ReadWholeFile(store.Path()), "ab:cd:ef:01 ftp.example.com\nab:cd:ef:01 mirror.example.com\n");
    struct stat status {};
    ASSERT_EQ(stat(store.Path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A hand-written last line without its end keeps its own line.
    WriteWholeFile(store.Path(), "11:22 by-hand.example");
    ASSERT_TRUE(store.Add(kPrint, "ftp.example.com", error)) << error;
    EXPECT_EQ(ReadWholeFile(store.Path()), "11:22 by-hand.example\nab:cd:ef:01 ftp.example.com\n");

    for (const char* host : {"", "two words", "line\nbreak"}) {
        // An empty host, one with a space and one with a line break are refused, each with an
        // error text.
        EXPECT_FALSE(store.Add(kPrint, host, error)) << host;
        EXPECT_FALSE(error.empty());
    }
    // An empty store path cannot be written, so Add fails.
    EXPECT_FALSE(CTrustStore("").Add(kPrint, "ftp.example.com", error));
}

TEST(TrustStore, ProcessesAddingAtOnceNeitherMixLinesNorStoreAPairTwice)
{
    TempFolder folder;
    const std::string path = folder / "trusted";
    const int kProcesses = 4;
    const int kEach = 200;
    // A start barrier: each child blocks in read until every write end is closed, and read then
    // returns 0.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // All begin together when the parent closes the pipe.
            close(start[1]);
            char ignored;
            // Retries only when a signal interrupted the read.
            while (read(start[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            CTrustStore store(path);
            std::string error;
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                // Every process adds the same shared pairs, and pairs of its own.
                ok = store.Add("00:" + std::to_string(i), "shared.example", error) && ok;
                ok = store.Add("11:" + std::to_string(i), "host" + std::to_string(p) + ".example", error) && ok;
            }
            // _exit leaves out the exit handlers and stdio flushing of the copy of the test
            // process.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Closing both ends in the parent releases all children at once.
    close(start[0]);
    close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::istringstream lines(ReadWholeFile(path));
    std::set<std::string> seen;
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
        // Exactly one space per line: two lines written into each other would show more or fewer.
        EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 1) << line;
    }
    // 200 shared pairs stored once, plus 200 own pairs for each of the 4 processes: 1000 lines.
    EXPECT_EQ(count, kEach + kProcesses * kEach);
    // The last pair of each kind is there, so no process stopped early.
    EXPECT_TRUE(seen.count("00:199 shared.example"));
    EXPECT_TRUE(seen.count("11:199 host3.example"));
}

}  // namespace
