/*
 * Tells a server's connection-limit refusal from other replies by its code: 421 always counts, and
 * 530 only when its text names a limit.
 */
#include "engine/connection_refusal.h"

#include <algorithm>
#include <cctype>

bool IsConnectionLimitRefusal(const std::string& reply)
{
    const std::size_t start = reply.find_first_not_of(" \r\n");
    if (start == std::string::npos)
        return false;
    const std::string code = reply.substr(start, 3);
    // 421: the service closes the connection, which servers send when they are full.
    if (code == "421")
        return true;
    if (code != "530")
        return false;
    // The text from the code on, lower-cased, so "530 Too many users" matches "too many".
    std::string text = reply.substr(start);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* sign : {"too many", "maximum", "max number", "connections", "clients", "limit"})
        if (text.find(sign) != std::string::npos)
            return true;
    return false;
}
