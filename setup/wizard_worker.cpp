/*
 * Runs one job at a time on a std::thread and turns each progress call the job makes into a queued
 * signal, delivered on the thread the object belongs to. A mutex and a condition variable share
 * the suspend and cancel flags with Checkpoint, which the job calls between chunks. Suspend makes
 * the next Checkpoint block until Resume or Cancel clears the flag.
 */
#include "setup/wizard_worker.h"

#include <QMetaObject>

namespace setup {

CWizardWorker::~CWizardWorker()
{
    // Cancel also clears the suspension. A job parked in Checkpoint therefore wakes and sees the
    // cancel, so the join can return.
    Cancel();
    Join();
}

void CWizardWorker::Start(std::function<int(IProgressSink&)> job)
{
    // Assigning to a std::thread that is still joinable calls std::terminate, so the previous job
    // is waited for first.
    Join();
    m_bEnded = false;
    m_thread = std::thread([this, job = std::move(job)] {
        // result is captured by value because the queued lambda runs on the object's thread after
        // this thread has moved on.
        int result = job(*this);
        m_bEnded = true;
        QMetaObject::invokeMethod(this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
    });
}

void CWizardWorker::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void CWizardWorker::Suspend()
{
    std::lock_guard lock(m_mutex);
    m_bSuspended = true;
}

void CWizardWorker::Resume()
{
    {
        std::lock_guard lock(m_mutex);
        m_bSuspended = false;
    }
    m_wake.notify_all();
}

void CWizardWorker::Cancel()
{
    {
        std::lock_guard lock(m_mutex);
        m_bCancelled = true;
        m_bSuspended = false;
    }
    m_wake.notify_all();
}

bool CWizardWorker::Checkpoint()
{
    std::unique_lock lock(m_mutex);
    m_wake.wait(lock, [this] { return !m_bSuspended; });
    return !m_bCancelled;
}

void CWizardWorker::CurrentFile(const std::string& csPath)
{
    QString path = QString::fromStdString(csPath);
    QMetaObject::invokeMethod(this, [this, path] { emit currentFile(path); }, Qt::QueuedConnection);
}

void CWizardWorker::FileProgress(int nPosition, int nRange)
{
    QMetaObject::invokeMethod(this, [=, this] { emit fileProgress(nPosition, nRange); }, Qt::QueuedConnection);
}

void CWizardWorker::OverallProgress(int nPosition, int nRange)
{
    QMetaObject::invokeMethod(this, [=, this] { emit overallProgress(nPosition, nRange); }, Qt::QueuedConnection);
}

void CWizardWorker::TimeRemaining(const std::string& csText)
{
    QString text = QString::fromStdString(csText);
    QMetaObject::invokeMethod(this, [this, text] { emit timeRemaining(text); }, Qt::QueuedConnection);
}

}  // namespace setup
