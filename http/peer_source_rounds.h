#pragma once
// How each source of a peer download has fared, round after round, process-wide. A round
// that brought (almost) nothing - the source could not be reached, closed early, answered
// a range that does not continue the file - makes the source wait longer before it is
// asked again, and after a few such rounds in a row it is given up for that file. A round
// that brought data clears the record.

#include <cstdint>
#include <string>

#include "base/transfer_record.h"

struct CPeerRoundPolicy {
    std::uint32_t dwFirstWaitMs = 2000;          // after the first fruitless round; doubled after each
    std::uint32_t dwLongestWaitMs = 120000;
    int nGiveUpAfter = 5;                        // fruitless rounds in a row
    std::uint64_t qwFruitfulBytes = 64 * 1024;   // a round that brought fewer bytes was fruitless
};

// The key of one source for one file: its address, the result's block and size.
std::string PeerRoundKey(const CTransferRecord& source);

class CPeerSourceRounds {
public:
    static void SetPolicy(const CPeerRoundPolicy& policy);
    static CPeerRoundPolicy Policy();

    // A round with the source brought data: its record is cleared.
    static void Fruitful(const std::string& key);
    // A round brought nothing (reason: why); returns how many did in a row now.
    static int Fruitless(const std::string& key, const std::string& reason);
    // Milliseconds until the source may be asked again; 0 when it may now.
    static std::uint64_t MillisecondsLeft(const std::string& key);
    static bool GivenUp(const std::string& key);
    // The reason of the source's last fruitless round.
    static std::string Reason(const std::string& key);
    static void Forget(const std::string& key);
    static void Clear();
};
