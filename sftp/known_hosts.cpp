/*
 * Reads the HashKnownHosts option from ssh configuration files and appends accepted host keys to a
 * known_hosts file. When asked to, it replaces the host field with the salted HMAC-SHA1 form.
 * AppendKnownHost takes the hash choice as a parameter, and HashKnownHostsSetting derives such a
 * choice from the user and system config files.
 */
#include "sftp/known_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Returns the first HashKnownHosts value that applies to every host. It returns nullopt when the
// file does not set one or cannot be opened. A Host or Match line decides whether the lines after
// it count: only "Host *" keeps them in effect, so an option under "Host web" is passed over.
std::optional<bool> SettingIn(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    bool applies = true;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        std::string value;
        // A blank line fails the extraction and is skipped, the same as a comment.
        if (!(words >> key) || key[0] == '#')
            continue;
        // "HashKnownHosts=yes" splits into the key "HashKnownHosts" and the value "yes".
        // "HashKnownHosts yes" leaves the value empty, so the next word is read as the value.
        if (std::size_t eq = key.find('='); eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.resize(eq);
        }
        if (value.empty())
            words >> value;
        key = Lower(key);
        if (key == "host" || key == "match") {
            applies = key == "host" && value == "*";
            continue;
        }
        if (applies && key == "hashknownhosts")
            return Lower(value) == "yes";
    }
    return std::nullopt;
}

std::string Base64(const unsigned char* data, std::size_t length)
{
    // EVP_EncodeBlock writes 4 characters for every 3 input bytes and adds a terminating NUL. For
    // a 20-byte salt the buffer is 4*7+1 = 29 bytes, and it is then cut to the 28 characters the
    // call reports.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

bool HashKnownHostsSetting(const std::string& userConfig, const std::string& globalConfig)
{
    if (std::optional<bool> user = SettingIn(userConfig))
        return *user;
    return SettingIn(globalConfig).value_or(false);
}

std::string HashedHostField(const std::string& host, const std::string& salt)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The raw salt is the HMAC key and the host name is the message. SHA-1 makes length 20.
    HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(host.data()),
         host.size(), digest, &length);
    return "|1|" + Base64(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + "|" +
           Base64(digest, length);
}

bool AppendKnownHost(const std::string& file, const std::string& line, bool hash, std::string& error)
{
    std::string entry = line;
    // Trailing line breaks are stripped so that exactly one newline ends the appended entry.
    while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r'))
        entry.pop_back();
    // The host field ends at the first space. A line with no space, or an empty line, is refused.
    const std::size_t blank = entry.find(' ');
    if (blank == std::string::npos || entry.empty()) {
        error = "the host key could not be written (no key line)";
        return false;
    }
    if (hash) {
        std::string salt(20, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
            error = "the host key could not be written (no random salt)";
            return false;
        }
        // Only the host field is replaced. "host ssh-ed25519 KEY" becomes "|1|salt|hash
        // ssh-ed25519 KEY", and the space, key type and key stay as they were.
        entry = HashedHostField(entry.substr(0, blank), salt) + entry.substr(blank);
    }
    entry += '\n';
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder)) {
        std::error_code ignored;
        // Errors from creating the folder are ignored here. If the folder is still missing, the
        // open below fails and reports the error.
        std::filesystem::create_directories(folder, ignored);
        ::chmod(folder.c_str(), 0700);
    }
    // O_APPEND keeps the existing entries. Mode 0600 only takes effect when the file is created by
    // this call.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = file + ": " + std::strerror(errno);
        return false;
    }
    // A write that stores fewer bytes than the entry holds also counts as a failure.
    const bool ok = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
    if (!ok)
        error = file + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}
