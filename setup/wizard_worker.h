#pragma once
// Runs the installer or uninstaller on a thread of its own and forwards its progress to
// the wizard's thread. The exit confirmation holds the work between two chunks.

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "setup/install_progress.h"

namespace setup {

class CWizardWorker : public QObject, public IProgressSink {
    Q_OBJECT
public:
    explicit CWizardWorker(QObject* parent = nullptr) : QObject(parent) {}
    ~CWizardWorker() override;

    // Starts job on the worker thread; finished(result) arrives on the wizard's thread.
    void Start(std::function<int(IProgressSink&)> job);
    bool Running() const { return m_thread.joinable() && !m_bEnded; }
    void Join();

    void Suspend();
    void Resume();
    void Cancel();

    void CurrentFile(const std::string& csPath) override;
    void FileProgress(int nPosition, int nRange) override;
    void OverallProgress(int nPosition, int nRange) override;
    void TimeRemaining(const std::string& csText) override;
    bool Checkpoint() override;

signals:
    void currentFile(const QString& path);
    void fileProgress(int position, int range);
    void overallProgress(int position, int range);
    void timeRemaining(const QString& text);
    void finished(int result);

private:
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_bSuspended = false;
    bool m_bCancelled = false;
    std::atomic<bool> m_bEnded{false};
};

}  // namespace setup
