// A large file from one scripted servent on 127.0.0.1 that answers every request with at
// most 512 KiB: Korvalo's peer download (main frame, find-result thread, HTTP worker and
// the SHA-1 check at the end) beside curl fetching the same ranges, one after the other
// on one keep-alive connection, into one file. The servent runs in a process of its own,
// so each side's CPU time is its own. Prints MB/s and CPU seconds (user + system), the
// median of the runs.
//
//   bench_peer_download [SIZE_MIB] [RUNS]        (defaults: 1024 3)
//
// With "swarm" first: one download from four servents each sending at most 10 MB/s per
// connection beside the same download from one of them.
//
//   bench_peer_download swarm [SIZE_MIB] [RUNS]  (defaults: 200 3)

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_host.h"
#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "net/messages.h"
#include "platform/window_table.h"
#include "support/peer_source.h"
#include "transfers/peer_download.h"
#include "transfers/transfer_database.h"

namespace {

// The most any servent answer carries, set below as both the first and the every-range cap; curl
// asks for ranges of this size too.
constexpr std::uint64_t RANGE = 512 * 1024;

using Clock = std::chrono::steady_clock;

// Whole seconds plus microseconds as one value, e.g. 2 s and 250000 us give 2.25.
double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU time as user plus system seconds of one rusage.
double CpuOf(const rusage& usage) { return Seconds(usage.ru_utime) + Seconds(usage.ru_stime); }

// One side's result of one run: decimal megabytes per second and the CPU seconds spent.
struct Figures {
    double mbPerSecond = 0;
    double cpuSeconds = 0;
};

// Takes its own copy to sort, so the caller's order is kept; for an even count it returns the
// upper middle value, e.g. {1, 2, 3, 4} gives 3, and an empty list gives 0.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The servent in a child process; its port comes back through a pipe.
pid_t StartServent(const testsupport::PeerSourceOptions& options, int& port)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    // Empties the stdout buffer before the fork, so the child does not start with a copy of text
    // already printed.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    // The child builds the servent, sends its port to the parent and then sleeps in pause() until
    // the parent's SIGTERM ends it.
    if (pid == 0) {
        ::close(fds[0]);
        testsupport::PeerSource source(options);
        const int own = source.Port();
        // A short write ends the child at once; the parent's read then meets the closed pipe and
        // leaves port at 0.
        if (::write(fds[1], &own, sizeof own) != static_cast<ssize_t>(sizeof own))
            ::_exit(1);
        ::close(fds[1]);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    // Port 0 means the servent did not start; main and RunSwarm both check for it.
    if (::read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port))
        port = 0;
    ::close(fds[0]);
    // -1 when the pipe fails; when the fork fails the read finds no writer, so port is 0.
    return pid;
}

// Starts a whole program in its own work folder, stores the search result once per port, queues a
// peer download built from it and pumps the user-interface thread until row 0 of the transfers
// list reads Complete or Error, or ten minutes pass. Returns false if the program does not start
// or the download does not end as Complete.
bool RunKorvalo(const testsupport::PeerSourceOptions& options, const std::string& urn, const std::vector<int>& ports,
                const std::string& work, Figures& figures, double& dataSeconds)
{
    std::filesystem::create_directories(work + "/program");
    std::filesystem::create_directories(work + "/local");
    // Each run builds a new program on this same thread, so the user-interface thread is marked
    // and the quit state reset before InitInstance.
    platform::SetUiThread();
    platform::ResetQuit();
    CAppHost host;
    CVexoApp app(work + "/program/korvalo", platform::Registry(work + "/registry"));
    // Keeps transfers stored earlier from starting, so only the download queued below runs.
    app.m_bResumeTransfersAtStart = false;
    if (!app.InitInstance(host) || !app.MainFrame() || !app.MainFrame()->m_pTransfersList)
        return false;
    // The search result the download is made from; csExBlock carries the urn whose hash the check
    // at the end compares against, and only csAddress changes from port to port, so each port is
    // one more source of the same file.
    CTransferRecord result;
    result.csProtocol = "GNUTELLA";
    result.FtpAttributes = "-";
    result.dwFileIndex = static_cast<std::int32_t>(options.nIndex);
    result.csFileName = options.csName;
    result.qwFileSize = options.qwSize;
    result.csExBlock = urn;
    result.csFindQuery = "bench";
    for (int port : ports) {
        result.csAddress = "127.0.0.1:" + std::to_string(port);
        app.MainFrame()->m_database.InsertRecord(ETransferTable::FindResult, result);
    }
    CTransfersList& list = *app.MainFrame()->m_pTransfersList;

    // RUSAGE_SELF counts every thread of this process (main frame, find-result thread, HTTP
    // worker); the servents run in other processes and are not counted.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const Clock::time_point start = Clock::now();
    Clock::time_point dataEnd{};
    CTransferRecord record = PeerDownloadRecord(result, work + "/local");
    // SendMessage returns only once the main frame has handled the message, so the address of the
    // local record stays valid.
    platform::SendMessage(app.MainFrame()->m_hWnd, WM_QUEUE_TRANSFER, reinterpret_cast<platform::WPARAM>(&record), 1);
    std::string status;
    const Clock::time_point deadline = start + std::chrono::minutes(10);
    while (Clock::now() < deadline) {
        platform::WaitForUiWork(10);
        platform::DispatchPendingSends();
        status = list.GetCount() ? list.StatusText(0) : std::string();
        // Set once, the first time row 0 has all the bytes; the time after that goes to the hash
        // check and finishing.
        if (dataEnd == Clock::time_point{} && list.GetCount() && list.Row(0).dwDownloaded >= options.qwSize)
            dataEnd = Clock::now();
        if (status == "Complete" || status == "Error")
            break;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    ::getrusage(RUSAGE_SELF, &after);
    // Shuts the program down before the status is checked, so a failed run is also closed.
    app.ExitInstance(0);
    if (status != "Complete") {
        std::fprintf(stderr, "Korvalo's download ended as \"%s\"\n", status.c_str());
        return false;
    }
    // Decimal megabytes over the wall time from queueing to Complete; e.g. 1024 MiB (1,073,741,824
    // bytes) in 5 s gives 214.7 MB/s.
    figures.mbPerSecond = static_cast<double>(options.qwSize) / 1e6 / wall;
    figures.cpuSeconds = CpuOf(after) - CpuOf(before);
    // If the byte count was never seen reaching the size, the data phase is taken as the whole
    // run.
    dataSeconds = dataEnd == Clock::time_point{} ? wall : std::chrono::duration<double>(dataEnd - start).count();
    std::filesystem::remove_all(work + "/local");
    return true;
}

// Writes a curl config with one url block per range, joined by "next", runs curl with its stdout
// sent to one output file, and takes curl's own CPU time from wait4. Fails on a non-zero exit or
// an output of the wrong size.
bool RunCurl(const testsupport::PeerSourceOptions& options, int port, const std::string& work, Figures& figures)
{
    const std::string config = work + "/curl.conf";
    {
        std::ofstream out(config);
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/get/" + std::to_string(options.nIndex) +
                                "/" + options.csName;
        // The last range ends at the file's last byte: with qwSize 1,200,000 the ranges are
        // 0-524287, 524288-1048575 and 1048576-1199999.
        for (std::uint64_t offset = 0; offset < options.qwSize; offset += RANGE) {
            if (offset)
                out << "next\n";
            out << "url = \"" << url << "\"\nrange = " << offset << "-"
                << std::min(options.qwSize, offset + RANGE) - 1 << "\nsilent\n";
        }
    }
    const std::string output = work + "/curl.out";
    // Flushed so the child, whose stdout is replaced, does not carry text already printed.
    std::fflush(stdout);
    const Clock::time_point start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Exit status 126 means the output file could not be opened, 127 that curl could not be
        // run; either fails the check below.
        FILE* out = std::freopen(output.c_str(), "wb", stdout);
        if (!out)
            ::_exit(126);
        ::execlp("curl", "curl", "-K", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    struct stat info {};
    // The output counts as whole only if it exists and its size equals qwSize exactly.
    const bool whole = ::stat(output.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) == options.qwSize;
    std::filesystem::remove(output);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !whole) {
        std::fprintf(stderr, "curl failed (status %d, whole file: %s)\n", status, whole ? "yes" : "no");
        return false;
    }
    figures.mbPerSecond = static_cast<double>(options.qwSize) / 1e6 / wall;
    figures.cpuSeconds = CpuOf(usage);
    return true;
}

// One source against four, each limited per connection.
int RunSwarm(int argc, char** argv)
{
    // RATE is decimal bytes per second per connection; each servent process gets the same limit.
    constexpr int SOURCES = 4;
    constexpr std::uint64_t RATE = 10 * 1000 * 1000;
    const std::uint64_t sizeMib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    testsupport::PeerSourceOptions options;
    options.csName = "swarm.bin";
    // The size in MiB as bytes, e.g. the default 200 gives 209,715,200.
    options.qwSize = sizeMib * 1024 * 1024;
    options.qwFirstRangeCap = RANGE;
    options.qwEveryRangeCap = RANGE;
    options.qwBytesPerSecond = RATE;
    std::printf("peer download of %llu MiB from servents sending at most %.0f MB/s each, %d run(s)\n",
                static_cast<unsigned long long>(sizeMib), static_cast<double>(RATE) / 1e6, runs);
    // Every servent is built from the same options and seed, so all four serve one file with this
    // one hash.
    const std::string urn = "urn:sha1:" + testsupport::PeerSource::Sha1Of(options.nSeed, options.qwSize);
    std::vector<pid_t> servents;
    std::vector<int> ports;
    for (int i = 0; i < SOURCES; ++i) {
        int port = 0;
        servents.push_back(StartServent(options, port));
        ports.push_back(port);
    }
    char pattern[] = "/tmp/korvalo-bench-swarm.XXXXXX";
    // Falls back to a fixed folder name if mkdtemp fails.
    const std::string work = ::mkdtemp(pattern) ? pattern : "/tmp/korvalo-bench-swarm";
    std::vector<double> one, four, fourData;
    // The runs start only if every servent reported a port.
    bool ok = std::find(ports.begin(), ports.end(), 0) == ports.end();
    for (int run = 0; run < runs && ok; ++run) {
        Figures single, swarm;
        double data = 0;
        // Each run downloads from the first servent alone, then from all four, each into a folder
        // of its own; data is written by both calls, so fourData keeps the four-source data phase.
        ok = RunKorvalo(options, urn, {ports[0]}, work + "/one" + std::to_string(run), single, data) &&
             RunKorvalo(options, urn, ports, work + "/four" + std::to_string(run), swarm, data);
        one.push_back(single.mbPerSecond);
        four.push_back(swarm.mbPerSecond);
        fourData.push_back(static_cast<double>(options.qwSize) / 1e6 / data);
    }
    // Every servent is ended with SIGTERM and reaped before the work folder goes.
    for (pid_t servent : servents) {
        ::kill(servent, SIGTERM);
        ::waitpid(servent, nullptr, 0);
    }
    std::filesystem::remove_all(work);
    if (!ok)
        return 1;
    std::printf("%-34s %10s\n", "", "MB/s");
    std::printf("%-34s %10.1f\n", "korvalo, one source", Median(one));
    std::printf("%-34s %10.1f\n", "korvalo, four sources", Median(four));
    std::printf("%-34s %10.1f\n", "korvalo, four sources (data phase)", Median(fourData));
    // A ratio of medians, e.g. 36.0 MB/s from four against 9.5 from one prints 3.79.
    std::printf("%-34s %10.2f\n", "four sources / one source", Median(four) / Median(one));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // "swarm" as first argument shifts the size and run count to argv[2] and argv[3].
    if (argc > 1 && std::string(argv[1]) == "swarm")
        return RunSwarm(argc, argv);
    const std::uint64_t sizeMib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    testsupport::PeerSourceOptions options;
    options.csName = "bench.bin";
    options.qwSize = sizeMib * 1024 * 1024;
    // Both caps at RANGE, so every answer, the first one included, carries at most 512 KiB.
    options.qwFirstRangeCap = RANGE;
    options.qwEveryRangeCap = RANGE;
    std::printf("peer download of %llu MiB in %llu KiB ranges on 127.0.0.1, %d run(s)\n",
                static_cast<unsigned long long>(sizeMib), static_cast<unsigned long long>(RANGE / 1024), runs);
    const std::string urn = "urn:sha1:" + testsupport::PeerSource::Sha1Of(options.nSeed, options.qwSize);
    int port = 0;
    const pid_t servent = StartServent(options, port);
    // servent is -1 when the pipe fails; port is 0 when the child never reported it.
    if (servent <= 0 || port == 0) {
        std::fprintf(stderr, "the servent did not start\n");
        return 1;
    }
    char pattern[] = "/tmp/korvalo-bench-peer.XXXXXX";
    const std::string work = ::mkdtemp(pattern) ? pattern : "/tmp/korvalo-bench-peer";
    std::vector<double> korvaloRate, korvaloCpu, korvaloData, curlRate, curlCpu;
    bool ok = true;
    for (int run = 0; run < runs && ok; ++run) {
        Figures korvalo, curl;
        double data = 0;
        // Korvalo gets a new folder each run; curl reuses the work folder, whose config and output
        // it writes afresh.
        ok = RunKorvalo(options, urn, {port}, work + "/run" + std::to_string(run), korvalo, data) &&
             RunCurl(options, port, work, curl);
        if (!ok)
            break;
        korvaloRate.push_back(korvalo.mbPerSecond);
        korvaloCpu.push_back(korvalo.cpuSeconds);
        korvaloData.push_back(static_cast<double>(options.qwSize) / 1e6 / data);
        curlRate.push_back(curl.mbPerSecond);
        curlCpu.push_back(curl.cpuSeconds);
    }
    ::kill(servent, SIGTERM);
    ::waitpid(servent, nullptr, 0);
    std::filesystem::remove_all(work);
    if (!ok)
        return 1;
    std::printf("%-34s %10s %10s\n", "", "MB/s", "CPU s");
    std::printf("%-34s %10.1f %10.2f\n", "korvalo (to the verified file)", Median(korvaloRate), Median(korvaloCpu));
    std::printf("%-34s %10.1f %10s\n", "korvalo (data phase only)", Median(korvaloData), "");
    std::printf("%-34s %10.1f %10.2f\n", "curl (same ranges, one connection)", Median(curlRate), Median(curlCpu));
    return 0;
}
