#pragma once
// How the main frame starts its transfer workers: through a factory, so that the frame
// names no worker class and tests can start stand-ins.

#include <functional>

#include "base/protocol_table.h"
#include "engine/server_criteria.h"
#include "platform/thread.h"
#include "platform/window_table.h"

// Starts a worker of the given kind whose main window is mainWindow (BeginWorkerThread
// with the kind's class fits). An empty StartedThread when no thread could be started.
using CWorkerFactory = std::function<platform::StartedThread(EWorkerKind kind, platform::HWND mainWindow)>;
