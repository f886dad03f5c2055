/*
 * Starts and ends the program. The constructor registers the object as the global instance and
 * installs its log sink. InitInstance then takes the named mutex and the working folder's lock,
 * chooses and enters the working folder, builds the main frame with a worker factory, opens the
 * segment journal and shows the window. ExitInstance undoes this in turn: frame, journal, database
 * compaction and mutex. StartWorker maps each worker kind to a client class and gives it the
 * temporary folder.
 */
#include "app/vexo_app.h"

#include <filesystem>

#include "app/app_host.h"
#include "app/logging.h"
#include "app/main_frame.h"
#include "app/transfer_settings.h"
#include "app/update_key.h"
#include "engine/file_client.h"
#include "ftp/ftp_client.h"
#include "sftp/sftp_client.h"
#include "http/http_client.h"
#include "net/base_connection.h"
#include "platform/log_sink.h"
#include "platform/system.h"
#include "transfers/segment_store.h"
#include "transfers/transfer_database.h"

namespace {

// Set by the constructor and cleared by the destructor of the same object.
CVexoApp* g_app = nullptr;

std::string WithSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

// An installed program: /usr/bin/korvalo beside /usr/share/korvalo/.
bool IsInstalledLayout(const std::filesystem::path& folder)
{
    std::error_code error;
    // The error_code overload makes a missing or unreadable share folder yield false instead of
    // throwing.
    return folder.filename() == "bin" && std::filesystem::is_directory(folder.parent_path() / "share" / "korvalo", error);
}

}  // namespace

CAppHost::~CAppHost() = default;

void CAppHost::FatalError(const std::string&) {}

CVexoApp* GetApp() { return g_app; }

CVexoApp::CVexoApp(std::string programPath, std::optional<platform::Registry> registry)
    : m_csProgramPath(programPath.empty() ? platform::ExecutablePath() : std::move(programPath)),
      m_registry(registry ? std::move(*registry) : platform::Registry::CurrentUser())
{
    // Sockets need no start-up on this system.
    m_bWinsockReady = true;
    g_app = this;
    m_logSink = std::make_unique<CAppLogSink>(*this);
    platform::SetLogSink(m_logSink.get());
}

CVexoApp::~CVexoApp()
{
    // The frame is released while the log sink is still installed.
    m_pMainFrame.reset();
    platform::ClearLogSink(m_logSink.get());
    // Only the registered object clears the global, so another object's registration survives this
    // one's destruction.
    if (g_app == this)
        g_app = nullptr;
}

bool CVexoApp::InitInstance(CAppHost& host)
{
    host.InstallKeyboardHook();
    m_programMutex = std::make_unique<platform::NamedMutex>("Korvalo");
    m_programMutex->lock();
    // The error text names the folder whose lock is held.
    if (!LockWorkingFolder()) {
        m_csStartError = ALREADY_RUNNING_TEXT + WorkingFolderFor(m_csProgramPath);
        host.FatalError(m_csStartError);
        return false;
    }
    host.LoadSkin();
    IsUpdateDue();
    // The working folder is fixed and made current before the main frame is built, so the frame
    // starts with m_csWorkingFolder set.
    FixWorkingFolder();
    KeepExePath();

    m_pMainFrame = std::make_unique<CMainFrame>(*this);
    // A factory set beforehand wins; otherwise the lambda calls StartWorker on this object, which
    // owns the frame and so outlives it.
    if (m_workerFactory)
        m_pMainFrame->m_workerFactory = m_workerFactory;
    else
        m_pMainFrame->m_workerFactory = [this](EWorkerKind kind, platform::HWND mainWindow) {
            return StartWorker(kind, mainWindow);
        };
    // A failed OnCreate is reported as the database error.
    if (!m_pMainFrame->OnCreate()) {
        m_csStartError = DATABASE_FATAL_ERROR_TEXT;
        host.FatalError(DATABASE_FATAL_ERROR_TEXT);
        return false;
    }
    StartSegmentJournal();
    if (!host.CreateMainWindow(*m_pMainFrame) || !host.OpenInitialPanels())
        return false;
    host.ShowMainWindow();
    return true;
}

int CVexoApp::ExitInstance(int loopExitCode)
{
    if (m_pMainFrame)
        m_pMainFrame->OnDestroy();
    m_pMainFrame.reset();
    // The journal is uninstalled only after the frame that uses it is gone.
    InstallSegmentJournal(nullptr);
    // Compaction runs only when FixWorkingFolder set the folder; after a failed lock the folder is
    // empty and the step is skipped.
    if (!m_csWorkingFolder.empty()) {
        CTransferDatabase database;
        if (database.Open(CTransferDatabase::DatabasePath(m_csWorkingFolder)))
            database.Compact();
    }
    if (m_programMutex)
        m_programMutex->unlock();
    m_programMutex.reset();
    return loopExitCode;
}

void CVexoApp::StartSegmentJournal()
{
    // The stored connection count is applied only when that lookup tests true; otherwise the
    // current setting stays.
    if (m_registry.GetDword(SEGMENT_SETTINGS_KEY, CONNECTIONS_PER_DOWNLOAD_VALUE))
        SetConnectionsPerDownload(StoredConnectionsPerDownload(m_registry));
    auto store = std::make_shared<CSegmentStore>();
    // When the store fails to open, no journal is installed.
    if (store->Open(CTransferDatabase::DatabasePath(m_csWorkingFolder)))
        InstallSegmentJournal(store);
}

platform::StartedThread CVexoApp::StartWorker(EWorkerKind kind, platform::HWND mainWindow)
{
    if (kind == EWorkerKind::FtpClient) {
        auto worker = std::make_unique<CFtpClient>();
        worker->m_csTempDir = m_csTempDir;
        return BeginWorkerThread(std::move(worker), mainWindow);
    }
    if (kind == EWorkerKind::SftpClient) {
        auto worker = std::make_unique<CSftpClient>();
        worker->m_csTempDir = m_csTempDir;
        return BeginWorkerThread(std::move(worker), mainWindow);
    }
    if (kind == EWorkerKind::HttpClient) {
        auto worker = std::make_unique<CHttpClient>();
        worker->m_csTempDir = m_csTempDir;
        return BeginWorkerThread(std::move(worker), mainWindow);
    }
    // Any other kind gets an empty StartedThread.
    if (kind != EWorkerKind::FileClient)
        return {};
    auto worker = std::make_unique<CFileClient>();
    worker->m_csTempDir = m_csTempDir;
    return BeginWorkerThread(std::move(worker), mainWindow);
}

void CVexoApp::IsUpdateDue()
{
    // Only ever sets the flag; it is never cleared here.
    if (IsUpdateDueAt(m_registry, platform::FileTimeNow()))
        m_bUpdateDue = true;
}

std::string CVexoApp::WorkingFolderFor(const std::string& programPath)
{
    // The program's own folder holds its data, so a copy of the program is portable;
    // an installed or read-only program keeps its data in the user's data folder instead.
    const std::filesystem::path folder = std::filesystem::path(programPath).parent_path();
    // A bare file name with no folder also uses the data folder. "/opt/k/prog" in a writable, not
    // installed folder gives "/opt/k/".
    if (folder.empty() || IsInstalledLayout(folder) || !platform::IsWritableFolder(folder.string()))
        return WithSlash(platform::DataHome() + "/Korvalo");
    return WithSlash(folder.string());
}

std::string CVexoApp::InstancePath(const std::string& workingFolder, const char* suffix)
{
    // The key derived from the working folder keeps two copies with different folders from sharing
    // a lock or socket.
    return platform::RuntimeFolder() + "/korvalo-" + platform::FolderKey(workingFolder) + suffix;
}

bool CVexoApp::LockWorkingFolder()
{
    // The lock path comes from the same WorkingFolderFor call as FixWorkingFolder, so the lock and
    // the folder match.
    return m_instanceLock.TryLock(InstancePath(WorkingFolderFor(m_csProgramPath), ".lock"));
}

void CVexoApp::FixWorkingFolder()
{
    m_csWorkingFolder = WorkingFolderFor(m_csProgramPath);
    platform::MakeFolder(m_csWorkingFolder);
    platform::SetCurrentFolder(m_csWorkingFolder);
    const std::filesystem::path programFolder = std::filesystem::path(m_csProgramPath).parent_path();
    // An installed program finds its help under the share folder beside bin, any other beside the
    // program.
    m_csHelpPath = (IsInstalledLayout(programFolder) ? programFolder.parent_path() / "share" / "korvalo" / "doc" / "help" / "index.html"
                                                     : programFolder / "doc" / "help" / "index.html")
                       .string();
}

void CVexoApp::KeepExePath()
{
    // Written only when absent, so the first path recorded is kept.
    if (!m_registry.GetString(PROGRAM_KEY, "ExePath"))
        m_registry.SetString(PROGRAM_KEY, "ExePath", m_csProgramPath);
}
