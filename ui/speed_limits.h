#pragma once
// The speed limits the window keeps: the global ones are preferences (CPreferences), each
// transfer's own limit is in the profile's [TransferSpeedLimits] group under the transfer's
// key. Both go into effect through CSpeedLimits at the start and whenever they change.

#include <cstdint>
#include <vector>

struct CPreferences;

// At the start: the saved global limits and every saved transfer limit.
void ApplySavedSpeedLimits();
void ApplyGlobalSpeedLimits(const CPreferences& preferences);
// Sets (0: removes) the limit of the transfers with these keys, now and for later runs.
void SetTransferSpeedLimits(const std::vector<std::int64_t>& keys, std::uint64_t bytesPerSecond);
