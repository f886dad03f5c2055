#pragma once
// The command line of korvalo-cli: one command, its arguments, and the options that may
// stand anywhere before "--".

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct CCliOptions {
    std::string csCommand;                 // ls, get, put, copy, list, resume, search; empty with --help
    std::vector<std::string> aArguments;
    std::vector<std::string> aCaFiles;     // --ca-file FILE (repeatable)
    bool bHelp = false;
    bool bQuiet = false;                   // -q: no progress display
    unsigned nConnections = 0;             // --connections N: per download (0: the stored setting)
    unsigned nTimeoutSeconds = 0;          // --timeout SECONDS: silence allowed on a connection (0: default)
    std::uint64_t qwLimitRate = 0;         // --limit-rate RATE: bytes per second each way (0: no limit)
    // search only
    std::string csMin;                     // --min N
    std::string csMax;                     // --max N
    bool bExact = false;                   // --exact
    std::string csHosts;                   // --hosts HOST:PORT,...
    std::string csTime;                    // --time SECONDS
    bool bVerbose = false;                 // -v
    std::string csGet;                     // --get N: download the N-th file listed
    bool bOverwrite = false;               // --overwrite: a file of that name there is replaced
};

// False with error set for an unknown option or command, or a wrong number of arguments.
bool ParseOptions(const std::vector<std::string>& arguments, CCliOptions& options, std::string& error);

// The text of --help.
std::string UsageText();

}  // namespace cli
