/*
 * Holds the process-wide HTTP header and body waits in atomics, so any thread can read or set
 * them.
 */
#include "http/http_timeouts.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<std::uint32_t> g_headerTimeOutMs = HTTP_HEADER_TIMEOUT_MS;
std::atomic<std::uint32_t> g_bodyTimeOutMs = HTTP_BODY_TIMEOUT_MS;

}  // namespace

CHttpTimeOuts HttpTimeOuts() { return {g_headerTimeOutMs.load(), g_bodyTimeOutMs.load()}; }

void SetHttpTimeOuts(const CHttpTimeOuts& timeOuts)
{
    // Zero is raised to 1 ms for both.
    g_headerTimeOutMs = std::max<std::uint32_t>(timeOuts.headerMs, 1);
    g_bodyTimeOutMs = std::max<std::uint32_t>(timeOuts.bodyMs, 1);
}
