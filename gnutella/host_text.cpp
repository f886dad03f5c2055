/*
 * Parses and checks host texts of the forms "address", "address:port" and "address:port:1".
 * SplitHostText is lenient and is used for connecting, while IsValidPeerHost applies strict
 * dotted-quad and port rules. HarvestTryHosts splits a busy reply's X-Try headers and keeps only
 * the items that pass that check. The helpers in the unnamed namespace do the digit reading,
 * trimming and case-free prefix test.
 */
#include "gnutella/host_text.h"

#include <cctype>

namespace {

bool ReadDecimal(std::string_view text, unsigned long limit, unsigned long& value)
{
    // The five-character cap keeps value far from overflow and already rejects "123456".
    if (text.empty() || text.size() > 5)
        return false;
    value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // Example: with limit 65535, "65535" passes and "65536" fails. Leading zeros are accepted, so
    // "007" reads as 7.
    return value <= limit;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

}  // namespace

std::string HostKey(const std::string& address, int port)
{
    return address + ":" + std::to_string(port) + ":1";
}

void SplitHostText(std::string_view text, std::string& address, int& port, bool& hasPort)
{
    const std::size_t colon = text.find(':');
    hasPort = colon != std::string_view::npos;
    // substr with npos keeps the whole text as the address when there is no colon; the port then
    // stays 0.
    address = std::string(text.substr(0, colon));
    port = 0;
    if (!hasPort)
        return;
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
        rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-'))
        rest.remove_prefix(1);
    std::uint32_t value = 0;
    for (char c : rest) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        // Digits accumulate in 32 bits with unsigned wrap-around, and the cast keeps the low 16
        // bits. So "70000" gives 4464, and "-5" gives 5.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    port = static_cast<int>(static_cast<std::uint16_t>(value));
}

bool IsValidPeerHost(std::string_view text)
{
    if (text.size() >= 2 && text.substr(text.size() - 2) == ":1" && text.find(':') != text.size() - 2)
        text.remove_suffix(2);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    unsigned long port = 0;
    if (!ReadDecimal(text.substr(colon + 1), 65535, port) || port == 0)
        return false;
    std::string_view address = text.substr(0, colon);
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = address.find('.');
        // The first three parts must end at a dot and the fourth must not, so "1.2.3" and
        // "1.2.3.4.5" both fail.
        if ((part < 3) != (dot != std::string_view::npos))
            return false;
        unsigned long value = 0;
        std::string_view digits = address.substr(0, dot);
        // Each part must have one to three digits and be at most 255; "256" and an empty part such
        // as in "1..2.3" fail.
        if (digits.size() > 3 || !ReadDecimal(digits, 255, value))
            return false;
        address = dot == std::string_view::npos ? std::string_view() : address.substr(dot + 1);
    }
    return true;
}

std::vector<std::string> HarvestTryHosts(std::string_view reply)
{
    std::vector<std::string> hosts;
    std::size_t start = 0;
    while (start < reply.size()) {
        std::size_t end = reply.find("\r\n", start);
        if (end == std::string_view::npos)
            end = reply.size();
        std::string_view line = reply.substr(start, end - start);
        // start skips the CR LF. For a last line without one, start passes the end and the loop
        // stops.
        start = end + 2;
        const std::size_t colon = line.find(':');
        // The colon may be anywhere in the line; the name test only looks at the line's start.
        if (colon == std::string_view::npos || !StartsWithNoCase(line, "X-TRY"))
            continue;
        std::string_view value = Trim(line.substr(colon + 1));
        while (!value.empty()) {
            const std::size_t comma = value.find(',');
            std::string_view item = Trim(value.substr(0, comma));
            if (IsValidPeerHost(item) && item.find(':') == item.rfind(':'))
                hosts.push_back(std::string(item) + ":1");
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    return hosts;
}
