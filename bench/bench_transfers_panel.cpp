// The Transfers panel with 10,000 stored transfers, in the real program window:
// - time from the start of main() to the first paint of the main window;
// - the longest stretch the user-interface thread is busy while ten transfers report
//   progress (ten threads, each a report every 100 ms, ten times the workers' pace);
// - the peak memory of the process.
// The reporting phase is longer than the save interval, so one save of the list is in it.
// Prints the figures; runs on the display in DISPLAY, or offscreen without one.

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "bench/bench_records.h"
#include "net/messages.h"
#include "platform/thread.h"
#include "platform/window_table.h"
#include "transfers/transfer_database.h"
#include "ui/main_window.h"
#include "ui/qt_app_host.h"
#include "ui/ui_dispatcher.h"

namespace {

constexpr int ROWS = 10000;
constexpr int REPORTERS = 10;
constexpr int REPORT_INTERVAL_MS = 100;
constexpr int REPORT_SECONDS = 12;   // takes in one periodic save of the list

const auto g_start = std::chrono::steady_clock::now();

double MsSinceStart()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
}

// Rows 0..9 were running when the program last closed; the rest are paused.
void StoreRows(const std::string& working)
{
    CTransferDatabase db;
    if (!db.OpenDatabase(working))
        std::abort();
    sqlite3_exec(db.Handle(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < ROWS; ++i)
        db.InsertRecord(ETransferTable::Transfers,
                        bench::StoredDownload(i, i < REPORTERS ? TRANSFER_STATE_RUNNING : TRANSFER_STATE_PAUSED));
    sqlite3_exec(db.Handle(), "COMMIT", nullptr, nullptr, nullptr);
}

// Notes when the window first paints.
class FirstPaint : public QObject {
public:
    double ms = -1;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && ms < 0 && watched->isWidgetType())
            ms = MsSinceStart();
        return false;
    }
};

}  // namespace

int main(int argc, char** argv)
{
    bench::BenchFolder scratch;
    const std::string program = scratch.Path() + "/program/";
    std::filesystem::create_directories(program);
    setenv("XDG_CONFIG_HOME", (scratch.Path() + "/config").c_str(), 1);
    if (!getenv("DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    StoreRows(program);
    const double storedMs = MsSinceStart();

    QApplication application(argc, argv);
    CUiDispatcher dispatcher;
    FirstPaint firstPaint;
    application.installEventFilter(&firstPaint);

    std::vector<platform::StartedThread> workers;
    CVexoApp app(program + "korvalo", platform::Registry(scratch.Path() + "/registry"));
    app.m_workerFactory = [&workers](EWorkerKind, platform::HWND) {
        workers.push_back(platform::StartThread([] {
            platform::Message msg;
            while (platform::GetMessage(msg)) {
            }
            return 0;
        }));
        return workers.back();
    };
    CQtAppHost host;
    if (!app.InitInstance(host))
        return 1;
    while (firstPaint.ms < 0)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    const std::size_t rows = app.MainFrame()->m_pTransfersList->GetCount();

    // The loop's longest stretch: the gap between ticks of a 1 ms timer.
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = clock.nsecsElapsed();
    qint64 longestNs = 0;
    std::atomic<bool> measuring = false;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (measuring)
            longestNs = std::max(longestNs, now - lastTick);
        lastTick = now;
    });
    tick.start(1);

    const platform::HWND frame = app.MainFrame()->m_hWnd;
    std::atomic<bool> stop = false;
    std::atomic<long> reports = 0;
    std::vector<std::thread> reporters;
    for (int r = 0; r < REPORTERS; ++r)
        reporters.emplace_back([&, r] {
            CTransferRecord record = bench::StoredDownload(r, TRANSFER_STATE_RUNNING);
            platform::SendMessageTimeout(frame, WM_NOTIFY_DATA_START, reinterpret_cast<platform::WPARAM>(&record), 0, 1000);
            while (!stop) {
                record.dwDownloaded = std::min<std::uint64_t>(record.dwDownloaded + 1024 * 1024, record.qwFileSize);
                record.m_dwSpeed = 10 * 1024 * 1024;
                if (platform::SendMessageTimeout(frame, WM_NOTIFY_PROGRESS, reinterpret_cast<platform::WPARAM>(&record),
                                                 0, 1000))
                    ++reports;
                std::this_thread::sleep_for(std::chrono::milliseconds(REPORT_INTERVAL_MS));
            }
        });
    lastTick = clock.nsecsElapsed();
    measuring = true;
    QElapsedTimer phase;
    phase.start();
    while (phase.elapsed() < REPORT_SECONDS * 1000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    measuring = false;
    stop = true;
    while (std::any_of(reporters.begin(), reporters.end(), [](std::thread& t) { return t.joinable(); })) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        for (std::thread& t : reporters)
            if (t.joinable()) {
                t.join();
                break;
            }
    }

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("transfers panel, %zu stored transfers (%s)\n", rows, getenv("DISPLAY") ? "X display" : "offscreen");
    std::printf("  storing the rows (set-up, not part of the start): %.0f ms\n", storedMs);
    std::printf("  start to first painted window: %.0f ms (from QApplication: %.0f ms)\n", firstPaint.ms,
                firstPaint.ms - storedMs);
    std::printf("  longest busy stretch of the user-interface thread while %d transfers report: %.1f ms (%ld reports in %d s)\n",
                REPORTERS, static_cast<double>(longestNs) / 1e6, reports.load(), REPORT_SECONDS);
    std::printf("  peak memory: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::fflush(stdout);

    host.MainWindow()->close();
    app.ExitInstance(0);
    for (const platform::StartedThread& worker : workers) {
        platform::PostThreadMessage(worker.id, platform::WM_QUIT);
        platform::ThreadHandle handle = worker.handle;
        handle.Wait(platform::INFINITE);
    }
    return 0;
}
