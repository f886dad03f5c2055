#pragma once
// The address of an explorer pane and the rules that turn typed text into one.
//
//     CPaneAddress a = ParsePaneAddress("ftp://anna:pw@example.org:2121/pub/");
//     a.csHostPart == "example.org:2121", a.csPort == "2121", a.csRemotePath == "/pub/",
//     a.csBaseUrl == "ftp://example.org:2121", a.csUser == "anna", a.bHasLogin
//
// A login written into the address is taken out of it: the address the pane shows,
// keeps in its history and hands to its worker never holds a password.

#include <string>

inline constexpr const char* PANE_MY_COMPUTER = "My Computer";

struct CPaneAddress {
    std::string csAddress;      // as shown: "My Computer", "/home/me/" or "ftp://host:port/path"
    std::string csBaseUrl;      // "ftp://host:port", "file://" or "My Computer"
    std::string csHostPart;     // host[:port]
    std::string csPort;         // "21" for FTP and FTPS without a port
    std::string csProtocol;     // "FTP", "FTPS", "FILE", "GNUTELLA" or another scheme in upper case
    std::string csRemotePath;   // from the first "/" on; "/" when there is none
    bool bTls = false;
    bool bHasLogin = false;     // a user (and maybe a password) was written into the address
    std::string csUser;
    std::string csPassword;

    bool IsMyComputer() const { return csAddress == PANE_MY_COMPUTER; }
    bool IsServer() const { return csProtocol == "FTP" || csProtocol == "FTPS" || csProtocol == "SFTP"; }
    // The local folder of a FILE address ("My Computer" for that place).
    std::string LocalFolder() const { return IsMyComputer() ? std::string(PANE_MY_COMPUTER) : csRemotePath; }
};

CPaneAddress ParsePaneAddress(const std::string& text);

// What Go does with the typed text: trims blanks; when it is not empty, is not "My
// Computer" and does not end in "/", a "/" is appended. A Windows-style local path
// ("C:\dir", "\dir") is taken with "/" for "\" and the drive letter dropped.
std::string NormaliseTypedAddress(const std::string& text);

// The address one folder up from a pane address without a worker: the text cut after
// its last "/" that lies beyond the host part; "/" and mount points go to "My Computer"
// for local addresses (isMountPoint decides). Unchanged when there is nothing above.
std::string ParentAddress(const CPaneAddress& address, bool (*isMountPoint)(const std::string&));

