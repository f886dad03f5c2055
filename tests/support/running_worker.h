#pragma once
// The thread of one of the application's workers that still runs, for a test that posts
// to it directly.

#include "app/vexo_app.h"

namespace testsupport {

// 0 when no worker runs.
inline platform::ThreadId RunningWorker(const CVexoApp& app)
{
    for (int i = 0; i < CWorkerSlotTable::SLOT_COUNT; ++i)
        if (app.m_workerSlots[i].hThread && !app.m_workerSlots[i].hThread.HasEnded())
            return app.m_workerSlots[i].nThreadId;
    return 0;
}

}  // namespace testsupport
