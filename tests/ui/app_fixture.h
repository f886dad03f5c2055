#pragma once
// A running program in a scratch folder: the application, its Qt main window, and
// transfer workers that only wait to be told to quit.

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>
#include <string>
#include <vector>

#include "app/main_frame.h"
#include "app/transfers_list.h"
#include "app/vexo_app.h"
#include "net/messages.h"
#include "platform/thread.h"
#include "platform/window_table.h"
#include "support/temp_folder.h"
#include "base/transfer_record.h"
#include "ui/main_window.h"
#include "ui/qt_app_host.h"

namespace uitest {

// Workers that wait for WM_QUIT; counts the ones started.
class IdleWorkers {
public:
    // Each thread is told to quit and then waited on without a time limit, so one that kept
    // running would hang the test here.
    ~IdleWorkers()
    {
        for (const platform::StartedThread& thread : m_threads) {
            platform::PostThreadMessage(thread.id, platform::WM_QUIT);
            platform::ThreadHandle handle = thread.handle;
            handle.Wait(platform::INFINITE);
        }
    }
    CWorkerFactory Factory()
    {
        // The worker kind and window are ignored; every call starts one more thread, so Started
        // counts how many workers the app asked for. The lambda holds this, so the IdleWorkers
        // must outlive any use of the factory.
        return [this](EWorkerKind, platform::HWND) {
            m_threads.push_back(platform::StartThread([] {
                platform::Message msg;
                // The empty loop only drains the queue and leaves once GetMessage reports false,
                // which is what the WM_QUIT from the destructor leads to.
                while (platform::GetMessage(msg)) {
                }
                return 0;
            }));
            return m_threads.back();
        };
    }
    std::size_t Started() const { return m_threads.size(); }

private:
    std::vector<platform::StartedThread> m_threads;
};

// A download as a pane hands it to the transfers list.
inline CTransferRecord Download(const std::string& name, std::uint64_t size = 1000)
{
    CTransferRecord r;
    r.csFileName = name;
    r.csFullFromAddress = "ftp://127.0.0.1/pub/" + name;
    // The old source starts out equal to the full source address, as it would for a fresh
    // download.
    r.csOldSource = r.csFullFromAddress;
    r.csHostAddress = "127.0.0.1";
    r.csHostPort = "21";
    r.csFolder = "/pub/";
    r.csDownloadTo = "/tmp/korvalo-downloads/";
    r.csRealDownloadTo = "/tmp/korvalo-downloads/";
    r.csProtocol = "FTP";
    r.csDestinProtocol = "FILE";
    r.FtpAttributes = "-rw-r--r--";
    r.qwFileSize = size;
    return r;
}

class RunningProgram {
public:
    // realWorkers: the program's own transfer workers instead of idle ones.
    explicit RunningProgram(const testsupport::TempFolder& folder, bool realWorkers = false)
        : m_workers(std::make_unique<IdleWorkers>()),
          m_app(std::make_unique<CVexoApp>(folder / "korvalo", platform::Registry(folder / "registry")))
    {
        // XDG_CONFIG_HOME points into the scratch folder, so configuration looked up through it
        // stays out of the real user's home.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(folder / "config"));
        // ResetQuit runs here and again at the end of Close, so each program in the test process
        // starts without a quit state left behind by the previous one.
        platform::ResetQuit();
        if (!realWorkers)
            m_app->m_workerFactory = m_workers->Factory();
        m_host = std::make_unique<CQtAppHost>();
        m_ok = m_app->InitInstance(*m_host);
        // Events queued during initialisation run now, before the test starts sending messages.
        QApplication::processEvents();
    }
    ~RunningProgram() { Close(); }
    void Close()
    {
        // The window is closed before ExitInstance. The host goes before the app, and the workers
        // go last because the app's factory points into them and their destructor joins the
        // threads.
        if (m_host && m_host->MainWindow())
            m_host->MainWindow()->close();
        if (m_app)
            m_app->ExitInstance(0);
        m_host.reset();
        m_app.reset();
        m_workers.reset();
        platform::ResetQuit();
    }

    bool Ok() const { return m_ok; }
    CVexoApp& App() { return *m_app; }
    CMainWindow& Window() { return *m_host->MainWindow(); }
    CTransfersList& List() { return *m_app->MainFrame()->m_pTransfersList; }
    IdleWorkers& Workers() { return *m_workers; }

    // The list's messages, as the main frame sends them.
    void Add(CTransferRecord record)
    {
        // The WPARAM points at this by-value parameter, so the receiving window must be finished
        // with the record before SendMessage returns.
        platform::SendMessage(m_app->m_hwndTransfers, WM_TRANSFERS_ADD, reinterpret_cast<platform::WPARAM>(&record));
    }
    void Event(CTransferRecord record, int event)
    {
        // The event code travels as the second message parameter, beside the pointer to the record
        // copy.
        platform::SendMessage(m_app->m_hwndTransfers, WM_TRANSFERS_UPDATE, reinterpret_cast<platform::WPARAM>(&record),
                              event);
    }

private:
    std::unique_ptr<IdleWorkers> m_workers;
    std::unique_ptr<CVexoApp> m_app;
    std::unique_ptr<CQtAppHost> m_host;
    bool m_ok = false;
};

}  // namespace uitest
