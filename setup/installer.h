#pragma once
// The installation: copies the staged payload as the script says, logs every folder and
// file it makes, applies the registry section, writes the menu entries and leaves the
// setup log beside the installed copy of Setup.

#include <string>
#include <vector>

#include "platform/registry.h"
#include "setup/install_progress.h"
#include "setup/setup_context.h"
#include "setup/setup_script.h"

namespace setup {

class CErrorReporter;
class CSetupLog;

class CInstaller {
public:
    CInstaller(CSetupContext& context, platform::Registry& registry, CErrorReporter& reporter)
        : m_context(context), m_registry(registry), m_reporter(reporter) {}

    // 0 when it ran to its end, -1 after a fault or a cancel, -5 without a programs folder.
    int Run(IProgressSink& progress);
    // Ran to its end with nothing reported.
    bool Completed() const { return m_bCompleted; }

    // The sum of the sizes of the staged files.
    static std::uint64_t StagedBytes(const std::string& csStagingFolder);

private:
    struct Shortcut {
        std::string csTarget;
        ShortcutClass shortcutClass = ShortcutClass::Other;
        std::string csName;
    };

    enum class CopyOutcome { Done, NoScript, Cancelled };
    CopyOutcome CopyTempFiles(CSetupLog& log, IProgressSink& progress);
    int MakeShortcuts(CSetupLog& log);
    bool CreateShortcut(const Shortcut& shortcut, const std::string& csPrograms, CSetupLog& log);

    CSetupContext& m_context;
    platform::Registry& m_registry;
    CErrorReporter& m_reporter;
    std::vector<Shortcut> m_shortcuts;
    std::uint64_t m_qwTotalBytes = 0;
    bool m_bCompleted = false;
};

}  // namespace setup
