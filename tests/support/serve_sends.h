#pragma once
// Tests that drive workers serve the sends those threads make to the user-interface
// thread (the test's own) while they wait.

#include <chrono>
#include <functional>

#include "platform/window_table.h"

namespace testsupport {

// Serves sends until done() or the limit; false when the limit passed first.
inline bool ServeSendsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        platform::WaitForUiWork(10);
        platform::DispatchPendingSends();
    }
    return true;
}

// Serves sends for a while.
inline void ServeSendsFor(std::chrono::milliseconds period)
{
    ServeSendsUntil([] { return false; }, period);
}

}  // namespace testsupport
