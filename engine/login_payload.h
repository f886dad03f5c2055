#pragma once
// The login a file-server connection and its pane exchange (FTP and SFTP alike).

#include <string>

#include "platform/message.h"

// Sent to the owner pane when a login was refused: the pane shows the authorizing dialog
// and answers nonzero with the (possibly changed) user and password in the payload, or 0
// to give up. A client without a pane gives up at once.
inline constexpr std::uint32_t WM_PANE_AUTHORIZE = platform::WM_USER + 163;

class CFtpLoginPayload : public platform::MessagePayload {
public:
    CFtpLoginPayload(std::string host, std::string user, std::string password)
        : m_csHost(std::move(host)), m_csUser(std::move(user)), m_csPassword(std::move(password)) {}
    std::string m_csHost;
    std::string m_csUser;
    std::string m_csPassword;
};
