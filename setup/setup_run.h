#pragma once
// The end of a run: emptying the staging folder, the report of a failed run, and starting
// the installed program.

#include <string>

#include "setup/setup_context.h"

namespace setup {

class CErrorReporter;

// Deletes the staged files and the staging folder. After a failed run the error log stays,
// so the report can point at it.
void ExitSetup(const CSetupContext& context, CErrorReporter& reporter, bool bKeepErrorLog);

// Removes the staging folder when nothing is left in it (an uninstall makes it only to
// hold its error log).
void RemoveEmptyStagingFolder(const CSetupContext& context);

// After a failed run: copies the error log to the user's documents folder when there is
// one and returns the text to show.
std::string FailureReport(const CSetupContext& context);

// Starts the "<RUN>" program with Setup's own path as its argument.
bool StartRunTarget(const CSetupContext& context, CErrorReporter& reporter);

}  // namespace setup
