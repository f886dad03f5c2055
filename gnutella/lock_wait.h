#pragma once
// Waiting for a named mutex with a limit through plain try-locks, which the thread
// checker follows (it does not follow timed locks).

#include <chrono>
#include <thread>

#include "platform/named_mutex.h"

inline bool LockWithin(platform::NamedMutex& mutex, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (mutex.try_lock())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
