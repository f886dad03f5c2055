/*
 * Turns the words of the command line into a CCliOptions and provides the --help text.
 * ParseOptions walks the words once. Options may stand anywhere among the positional words; each
 * one either sets a flag or takes a value, given as the next word or, for some, after '='. Once
 * the walk is done, the first positional word is looked up in the command table, whose bounds
 * check how many arguments follow it. UsageText is fixed text and is not built from that table.
 */
#include "cli/options.h"

#include <map>
#include <utility>

#include "base/rate_limit.h"
#include "base/segment_map.h"

namespace cli {

namespace {

// Smallest and largest number of arguments of each command.
const std::map<std::string, std::pair<std::size_t, std::size_t>>& Commands()
{
    // This is a function-local static, built on the first call, so the table exists before any
    // use. The upper bound 1000 for resume caps how many ids may be named.
    static const std::map<std::string, std::pair<std::size_t, std::size_t>> commands = {
        {"ls", {1, 1}}, {"get", {1, 2}}, {"put", {2, 2}}, {"copy", {2, 2}}, {"list", {0, 0}}, {"resume", {0, 1000}},
        {"search", {1, 2}},
    };
    return commands;
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& arguments, CCliOptions& options, std::string& error)
{
    // Every field is reset first, so nothing from an earlier parse survives. A failed parse still
    // leaves the fields set by the options that came before the failure.
    options = CCliOptions();
    bool onlyArguments = false;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // A word is positional when "--" has ended option parsing, when it is empty, when it has
        // no leading dash, or when it is a lone "-". For example, ["get", "-", "--", "-x"]
        // collects get, - and -x.
        if (onlyArguments || word.empty() || word[0] != '-' || word == "-") {
            words.push_back(word);
        } else if (word == "--") {
            onlyArguments = true;
        } else if (word == "-h" || word == "--help") {
            options.bHelp = true;
        } else if (word == "-q" || word == "--quiet") {
            options.bQuiet = true;
        } else if (word == "--timeout" || word.rfind("--timeout=", 0) == 0) {
            // In the separate form the value is the next word, and the index moves past it.
            // Otherwise it is the text after the 10 characters of "--timeout=". A missing next
            // word gives an empty value, which the check below refuses.
            const std::string value = word == "--timeout" ? (i + 1 < arguments.size() ? arguments[++i] : "") : word.substr(10);
            // The digit test runs before std::stoul, so stoul only sees digits. Six digits at most
            // keeps the value at or below 999999. "000" passes the digit test, but stoul gives 0
            // and it is refused.
            const bool digits = !value.empty() && value.size() <= 6 &&
                                value.find_first_not_of("0123456789") == std::string::npos && std::stoul(value) > 0;
            if (!digits) {
                error = "--timeout needs a number of seconds from 1 to 999999";
                return false;
            }
            options.nTimeoutSeconds = static_cast<unsigned>(std::stoul(value));
        } else if (word == "--limit-rate" || word.rfind("--limit-rate=", 0) == 0) {
            // Unlike --timeout, a separate --limit-rate with no following word is reported here
            // instead of being parsed as empty.
            const bool separate = word == "--limit-rate";
            if (separate && i + 1 >= arguments.size()) {
                error = "--limit-rate needs a rate";
                return false;
            }
            // substr(13) skips "--limit-rate=". ParseRate alone decides which texts are rates; the
            // message below describes its form to the user.
            const std::string value = separate ? arguments[++i] : word.substr(13);
            const std::optional<std::uint64_t> rate = ParseRate(value);
            if (!rate) {
                error = "--limit-rate: \"" + value +
                        "\" is not a rate: a number of bytes per second, with K, M or G after it for 1024, "
                        "1024^2 or 1024^3 (as 500K or 2M)";
                return false;
            }
            options.qwLimitRate = *rate;
        } else if (word == "--connections" || word.rfind("--connections=", 0) == 0) {
            // substr(14) skips "--connections=". Two digits at most, then the range check:
            // "--connections=08" gives 8, and "0" fails the lower bound.
            const std::string value =
                word == "--connections" ? (i + 1 < arguments.size() ? arguments[++i] : "") : word.substr(14);
            const bool number = !value.empty() && value.size() <= 2 && value.find_first_not_of("0123456789") == std::string::npos &&
                                std::stoul(value) >= 1 && std::stoul(value) <= MAX_CONNECTIONS_PER_DOWNLOAD;
            if (!number) {
                error = "--connections needs a number from 1 to " + std::to_string(MAX_CONNECTIONS_PER_DOWNLOAD);
                return false;
            }
            options.nConnections = static_cast<unsigned>(std::stoul(value));
        } else if (word == "-v" || word == "--verbose") {
            options.bVerbose = true;
        } else if (word == "--exact") {
            options.bExact = true;
        } else if (word == "--overwrite") {
            options.bOverwrite = true;
        } else if (word == "--min" || word == "--max" || word == "--hosts" || word == "--time" ||
                   word == "--get") {
            // These five take their value only as the next word, never after '='. "--min=5"
            // therefore matches no branch and is reported as an unknown option.
            if (i + 1 >= arguments.size()) {
                error = word + " needs a value";
                return false;
            }
            // A reference to the field the option names lets one assignment serve all five. Their
            // text is stored unchecked here; the search command reads and checks the numbers.
            std::string& value = word == "--min" ? options.csMin
                                 : word == "--max" ? options.csMax
                                 : word == "--hosts" ? options.csHosts
                                 : word == "--get"   ? options.csGet
                                                     : options.csTime;
            value = arguments[++i];
        } else if (word == "--ca-file" || word.rfind("--ca-file=", 0) == 0) {
            std::string file;
            if (word == "--ca-file") {
                if (i + 1 >= arguments.size()) {
                    error = "--ca-file needs a file";
                    return false;
                }
                file = arguments[++i];
            } else {
                // substr(10) skips "--ca-file=". An empty remainder, as in "--ca-file=", is
                // refused below just like a missing word.
                file = word.substr(10);
            }
            if (file.empty()) {
                error = "--ca-file needs a file";
                return false;
            }
            // The option may repeat: each occurrence appends, and the files keep their
            // command-line order.
            options.aCaFiles.push_back(file);
        } else {
            // Every other dash word is refused, including clusters of short options such as "-qv".
            error = "unknown option " + word;
            return false;
        }
    }
    // Help needs no command and skips the command checks, so "--help" alone succeeds with
    // csCommand empty. Options earlier on the line were still checked.
    if (options.bHelp)
        return true;
    if (words.empty()) {
        error = "no command given";
        return false;
    }
    options.csCommand = words[0];
    // The arguments are the positional words after the command, in their order.
    options.aArguments.assign(words.begin() + 1, words.end());
    const auto command = Commands().find(options.csCommand);
    if (command == Commands().end()) {
        error = "unknown command " + options.csCommand;
        return false;
    }
    // For example, get with one URL has 1 argument, within {1, 2}; put with one argument fails
    // because 1 < 2.
    const auto [least, most] = command->second;
    if (options.aArguments.size() < least || options.aArguments.size() > most) {
        error = "wrong number of arguments for " + options.csCommand;
        return false;
    }
    return true;
}

std::string UsageText()
{
    // The commands and ranges in this text are not derived from Commands() or from the checks in
    // ParseOptions, so a change to either needs a matching change here.
    return "Usage: korvalo-cli [options] COMMAND [ARGUMENTS]\n"
           "\n"
           "Commands:\n"
           "  ls URL               list a folder on an FTP, FTPS or SFTP server\n"
           "  get URL [LOCAL]      download a file or folder (into LOCAL, a folder, or the current one);\n"
           "                       http:// and https:// URLs too (LOCAL may then name the file)\n"
           "  put LOCAL URL        upload a file or folder into the folder URL names\n"
           "  copy SRC DST         copy a file or folder; each side local, ftp://, ftps:// or sftp://\n"
           "  list                 show the stored transfers: id, state, progress, and the reason\n"
           "                       of a failure\n"
           "  resume [ID...]       start every unfinished stored transfer again, or the ones named\n"
           "                       by the ids list shows\n"
           "  search TEXT [LOCAL]  search the peer network; one line per file found:\n"
           "                       name, size, sources, urn:sha1; with --get N, download the\n"
           "                       N-th file listed into LOCAL (a folder, or the current one)\n"
           "\n"
           "URLs: ftp://[USER[:PASSWORD]@]HOST[:PORT]/PATH, ftps:// for FTP over explicit TLS,\n"
           "sftp:// for SFTP (port 22; keys from ssh-agent and ~/.ssh/id_*, host keys in ~/.ssh/known_hosts).\n"
           "Without a user the login is anonymous; a missing password is asked for at the terminal.\n"
           "\n"
           "Options:\n"
           "  --ca-file FILE       trust the certificate authorities in FILE (PEM) for this run\n"
           "  --connections N      connections per download (1 to 16; default: the window's\n"
           "                       setting, else 4; files from 4 MiB on, when the server\n"
           "                       sends ranges)\n"
           "  --timeout SECONDS    give up on a server silent this long (default: the window's\n"
           "                       setting, else FTP 30 s for replies, 60 s on data\n"
           "                       connections; HTTP 5 s for the response header, 100 s\n"
           "                       within the body; SFTP 10 s to connect, 60 s for a reply)\n"
           "  --limit-rate RATE    move at most RATE bytes per second, downloads and uploads\n"
           "                       each, all transfers of the run together; K, M, G after\n"
           "                       the number count 1024, 1024^2, 1024^3 (500K, 2M, 1.5G);\n"
           "                       without it the window's saved limits hold\n"
           "  -q, --quiet          no progress display\n"
           "\n"
           "Options of search:\n"
           "  --min N, --max N     only files of at least / at most N bytes\n"
           "  --exact              only names that contain TEXT exactly (accents and case as\n"
           "                       a reader sees them: Unicode NFC, case folded)\n"
           "  --hosts H:P,...      these peers instead of the host cache\n"
           "  --time SECONDS       how long to search (default 30)\n"
           "  --get N              download the N-th file listed (1 for the first) once it is\n"
           "                       found, from all its sources, and check its SHA-1\n"
           "  --overwrite          with --get: replace a file of that name in LOCAL (without\n"
           "                       it such a file is kept and nothing is downloaded)\n"
           "  -v                   also show the connected peers\n"
           "  -h, --help           this text\n"
           "\n"
           "A certificate that fails its checks is shown at the terminal and trusted once or\n"
           "always; without a terminal the connection fails. Transfers are stored like the\n"
           "program's: an interrupted command resumes from the stored offset when run again.\n"
           "Data and logs live beside the program (or in $XDG_DATA_HOME/Korvalo when that\n"
           "folder is not writable), settings in $XDG_CONFIG_HOME/Korvalo; KORVALO_HOME names\n"
           "another data folder.\n"
           "\n"
           "Exit status: 0 when every transfer completed, 1 when one failed or an error\n"
           "occurred, 2 for a wrong command line, 130 when interrupted.\n";
}

}  // namespace cli
