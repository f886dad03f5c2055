#pragma once
// What the installer and uninstaller tell their front end while they work. They call it
// from their own thread; a front end with a window forwards it to that window's thread.

#include <string>

namespace setup {

class IProgressSink {
public:
    virtual ~IProgressSink() = default;
    virtual void CurrentFile(const std::string& /*csPath*/) {}
    virtual void FileProgress(int /*nPosition*/, int /*nRange*/) {}
    virtual void OverallProgress(int /*nPosition*/, int /*nRange*/) {}
    virtual void TimeRemaining(const std::string& /*csText*/) {}
    // Called between chunks and files: blocks while the front end holds the work, false
    // when the user ended the run.
    virtual bool Checkpoint() { return true; }
};

}  // namespace setup
