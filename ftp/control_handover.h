#pragma once
// A logged-in FTP control connection handed from one owner to the worker that runs the
// next job on the same server with the same login: korvalo-cli looks a path up on its
// own connection and the worker then goes on with that connection instead of
// connecting, reading a greeting and logging in again. One connection is kept at most;
// the worker takes it only while it is still quiet (not closed by the server).

#include <string>

#include "ftp/ftp_protocol.h"

struct CControlKey {
    std::string csHost;   // as the worker connects to it (no IPv6 brackets)
    int nPort = 0;
    std::string csUser;
    std::string csPassword;
    bool bTls = false;
};

// Keeps the logged-in connection of from (its TLS channel included); from is left
// without a connection. A connection kept before is closed.
void HandOverControl(CFtpProtocol& from, const CControlKey& key);

// Moves the kept connection into to when key names it and it is still usable; to then
// is logged in (m_csUser, m_csPassword, TLS state and protection level set).
bool TakeHandedControl(const CControlKey& key, CFtpProtocol& to);

// Says goodbye to and closes a connection no worker took.
void DropHandedControl();
