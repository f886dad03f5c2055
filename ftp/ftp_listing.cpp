#include <cctype>
#include <cstring>

#include "base/host_address.h"
#include "engine/file_list_format.h"
#include "ftp/ftp_protocol.h"
#include "net/messages.h"
#include "engine/pane_messages.h"

namespace {

constexpr std::size_t LIST_CHUNK = 64 * 1024;
// A listing line longer than this is not a listing line; it is cut.
constexpr std::size_t MAX_LIST_LINE = 10000;

// One number of a PASV reply: 1 to 3 digits from 0 to 255; pos moves past it.
bool TakeByte(const std::string& text, std::size_t& pos, std::string& digits)
{
    digits.clear();
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && digits.size() < 4)
        digits += text[pos++];
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    return !digits.empty() && digits.size() <= 3 && std::stoi(digits) <= 255;
}

}  // namespace

bool ParsePassiveReply(const std::string& reply, std::string& address)
{
    // Inside the parentheses when there are any; otherwise (as some servers answer) from the
    // first digit after the code.
    std::size_t pos = reply.find('(');
    const bool parenthesised = pos != std::string::npos;
    if (parenthesised) {
        ++pos;
    } else {
        pos = reply.size() > 3 ? 3 : reply.size();
        while (pos < reply.size() && !std::isdigit(static_cast<unsigned char>(reply[pos])))
            ++pos;
        if (pos >= reply.size())
            return false;
    }
    std::string parts[6];
    for (int i = 0; i < 6; ++i) {
        if (!TakeByte(reply, pos, parts[i]))
            return false;
        if (i < 5) {
            if (pos >= reply.size() || reply[pos] != ',')
                return false;
            ++pos;
        }
    }
    if (parenthesised && (pos >= reply.size() || reply[pos] != ')'))
        return false;
    const int port = std::stoi(parts[4]) * 256 + std::stoi(parts[5]);
    if (port == 0)
        return false;
    address = parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3] + ":" + std::to_string(port) + ":1";
    return true;
}

bool ParseExtendedPassiveReply(const std::string& reply, int& port)
{
    // "(|||port|)": the delimiter is any printable character other than a digit.
    const std::size_t open = reply.find('(');
    if (open == std::string::npos || open + 4 >= reply.size())
        return false;
    const char d = reply[open + 1];
    if (d < 33 || d > 126 || std::isdigit(static_cast<unsigned char>(d)) || reply[open + 2] != d || reply[open + 3] != d)
        return false;
    std::size_t pos = open + 4;
    std::string digits;
    while (pos < reply.size() && std::isdigit(static_cast<unsigned char>(reply[pos])) && digits.size() < 6)
        digits += reply[pos++];
    if (digits.empty() || digits.size() > 5 || pos + 1 >= reply.size() || reply[pos] != d || reply[pos + 1] != ')')
        return false;
    port = std::stoi(digits);
    return port > 0 && port <= 65535;
}

bool CFtpProtocol::SendPassiveCommand(const char* command, const char* expected, std::string& reply)
{
    reply = std::string(command) + "\r\n";
    Log(reply);
    if (SendCommand(m_control.m_socket, reply, expected)) {
        Log(reply);
        m_csPasvReply = reply;
        return true;
    }
    Log(ContainsText(reply, "\r\n") ? reply : m_control.m_csError);
    return false;
}

bool CFtpProtocol::RequestPassive(std::string& reply)
{
    // PASV can only name an IPv4 address: an IPv6 control connection asks for EPSV, and
    // EPSV is the second try where the server refuses PASV (a 5xx reply).
    if (!IsIpv6Host(m_csControlIP)) {
        if (SendPassiveCommand("PASV", "227", reply))
            return true;
        if (ReplyCode(reply) < 500 || ReplyCode(reply) > 599)
            return false;
    }
    return SendPassiveCommand("EPSV", "229", reply);
}

bool CFtpProtocol::ConnectDataChannel(const std::string& pasvReply, SOCKET& socket)
{
    socket = INVALID_SOCKET;
    std::string address;
    int extendedPort = 0;
    if (ReplyCode(pasvReply) == 229) {
        if (!ParseExtendedPassiveReply(pasvReply, extendedPort) || m_csControlIP.empty()) {
            m_control.m_csError = "No data port in the EPSV reply\r\n";
            Log(m_control.m_csError);
            return false;
        }
        // EPSV names only a port: the data connection goes to the server of the control connection.
        address = JoinHostPort(m_csControlIP, std::to_string(extendedPort));
    } else if (!ParsePassiveReply(pasvReply, address)) {
        m_control.m_csError = "No data address in the PASV reply\r\n";
        Log(m_control.m_csError);
        return false;
    }
    const CHostPort where = SplitHostPort(address);
    const int port = DecimalValue(where.csPort);
    // The data connection goes to the server of the control connection, whatever address
    // a PASV reply names: a server must not make the client reach other hosts. The
    // address it named is logged when it differs.
    const std::string host = m_csControlIP.empty() ? where.csHost : m_csControlIP;
    Log("connecting data channel to " + JoinHostPort(where.csHost, std::to_string(port)) + "\r\n");
    if (host != where.csHost)
        Log("Substituting connection address " + m_control.m_csIPAddress + " for private address " + where.csHost +
            " from PASV\r\ndata channel connected to " + JoinHostPort(host, std::to_string(port)) + "\r\n");

    // The data connection is made by a connection object of its own, so the control
    // connection keeps its peer, address and TLS state.
    CCommandConnection connector;
    connector.m_stopRequested = m_control.m_stopRequested;
    if (!connector.Connect1(host, port, socket, FTP_CONNECT_TIMEOUT_MS, false)) {
        m_control.m_csError = "cannot open the data connection to " + JoinHostPort(host, std::to_string(port)) + ": " +
                    OneLine(connector.m_csError) + "\r\n";
        Log(m_control.m_csError);
        return false;
    }
    CloseDataSocket();
    m_nDataSocket = socket;
    return true;
}

void CFtpProtocol::AddListLine(std::string line, bool first)
{
    std::string year;
    ConvertDosListLine(line, year);
    // A line ends in its only CR LF.
    if (line.ends_with(" ..\r\n") || (first && ContainsText(UpperAscii(line), "TOTAL")))
        return;
    const std::size_t blank = line.find(' ');
    line.insert(blank == std::string::npos ? 0 : blank, " FTP 0");
    CTransferRecord entry;
    if (!ParseListEntry(m_csUser, m_csPassword, m_csLabel, m_csCurrentDir, line, "", year, "0:00", entry))
        return;
    // A name that could climb out of a local folder is never offered.
    if (!IsSafeEntryName(entry.csFileName)) {
        Log("Unsafe name in the listing skipped\r\n");
        return;
    }
    if (m_onListEntry) {
        // Handed on at once, without a stop in the listing array.
        m_onListEntry(entry);
        ++m_nEntriesHandedOn;
        return;
    }
    m_aListing.Add(std::move(entry));
}

bool CFtpProtocol::ReadListing(CCommandConnection& reader)
{
    // Lines end in CR LF or, from some servers, LF alone; each is handed on with CR LF.
    std::string pending;
    bool first = true;
    const auto handOn = [&](std::size_t from, std::size_t length) {
        std::string line;
        line.reserve(length + 8);   // the CR LF and the " FTP 0" put in later
        line.append(pending, from, length).append("\r\n");
        AddListLine(std::move(line), first);
        first = false;
    };
    char buffer[LIST_CHUNK];
    for (;;) {
        std::size_t length = sizeof buffer;
        if (!reader.ReadRowData(m_nDataSocket, buffer, length, FtpTimeOuts().dataMs)) {
            if (reader.m_csError.rfind(MSG_REMOTE_CLOSED, 0) == 0)
                break;
            m_control.m_csError = "LIST: the data connection failed: " + OneLine(reader.m_csError) +
                        (IsTimeOutError(reader.m_csError) ? " (data connection timed out)" : "") + "\r\n";
            return false;
        }
        pending.append(buffer, length);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::size_t stop = end;
            if (stop > start && pending[stop - 1] == '\r')
                --stop;
            handOn(start, std::min(stop - start, MAX_LIST_LINE));
        }
        pending.erase(0, start);
        if (pending.size() > MAX_LIST_LINE) {
            handOn(0, MAX_LIST_LINE);
            pending.clear();
        }
    }
    if (!pending.empty() && pending.find_first_not_of(" \r") != std::string::npos)
        handOn(0, pending.size());
    return true;
}

bool CFtpProtocol::ListFolder()
{
    if (!SetTransferType("A"))
        return false;
    std::string pasv;
    if (!RequestPassive(pasv))
        return false;
    const std::string list = "LIST\r\n";
    Log(list);
    std::size_t length = list.size();
    if (!m_control.SendAndWait(m_control.m_socket, list.data(), length))
        return false;
    SOCKET data = INVALID_SOCKET;
    if (!ConnectDataChannel(m_csPasvReply, data))
        return false;
    std::string line;
    if (!ReadReply(m_control.m_socket, line, "LIST")) {
        Log(m_control.m_csError);
        CloseDataSocket();
        return false;
    }
    if (!ContainsText(line, "150") && line.rfind("125", 0) != 0 && line.size() >= 3) {
        Log(line);
        m_control.m_csError = "LIST: " + OneLine(line) + "\r\n";
        CloseDataSocket();
        return false;
    }
    CCommandConnection reader;
    reader.m_csHost = m_control.m_csHost;
    reader.m_csIPAddress = m_control.m_csHost;
    reader.m_pResumeSession = m_control.TlsSession();
    reader.m_pMainWnd = m_pMainWnd;
    if (m_control.m_bTls && !reader.StartTls(m_nDataSocket)) {
        m_control.m_csError = reader.m_csError;
        Log(m_control.m_csError);
        CloseDataSocket();
        return false;
    }
    Log(line);

    m_aListing.RemoveAll();
    m_nEntriesHandedOn = 0;
    ParseListLine(m_csUser, m_csPassword, m_aListing, m_csLabel, m_csCurrentDir, "d FTP 0 0 0 0 0 0 0 0  ..\r\n", "",
                  "", "0:00");
    // The data first, to its end: the closing reply follows it.
    const bool read = ReadListing(reader);
    reader.Disconnect(true);
    m_nDataSocket = INVALID_SOCKET;
    if (!read) {
        Log(m_control.m_csError);
        return false;
    }

    std::string closing;
    if (!ReadReply(m_control.m_socket, closing, "LIST")) {
        Log(m_control.m_csError);
        return false;
    }
    Log(closing);
    if (closing.rfind("226", 0) != 0 && closing.rfind("250", 0) != 0) {
        m_control.m_csError = "LIST: " + OneLine(closing) + "\r\n";
        return false;
    }
    Log("Data recieved OK, (" + std::to_string(m_aListing.GetSize() - 1 + m_nEntriesHandedOn) + " records)\r\n");
    m_csListedFolder = m_csCurrentDir;
    return true;
}

bool CFtpProtocol::ShowFolder(const std::string& path)
{
    int result = 0;
    if (EndsInParentStep(path) && path.size() > 2) {
        std::string parent = path.substr(0, path.rfind(".."));
        while (parent.size() > 1 && parent.back() == '/')
            parent.pop_back();
        if (UpperAscii(parent) != UpperAscii(m_csCurrentDir))
            result = ChangeDirectory(parent);
        else
            result = ChangeToParent() ? 1 : 0;
    } else {
        result = ChangeDirectory(path);
        if (result == 0) {
            SendToOwner(WM_PANE_CWD_FAILED, reinterpret_cast<platform::WPARAM>(&m_csUrl), 0);
            return false;
        }
        if (result == -1) {
            if (!m_bAutoMode && platform::IsWindow(m_hOwnerWnd))
                platform::SendMessage(m_hOwnerWnd, WM_PANE_LOGGED_IN, reinterpret_cast<platform::WPARAM>(&m_csUser),
                                      reinterpret_cast<platform::LPARAM>(&m_csPassword));
            SendToOwner(WM_PANE_RECONNECT, 0, 0);
            return false;
        }
    }
    if (result == 0)
        return false;
    QueryCurrentFolder();
    const bool listed = ListFolder();
    if (listed && !m_bAutoMode) {
        if (m_csCurrentDir.empty() || m_csCurrentDir.back() != '/')
            m_csCurrentDir += '/';
        SendToOwner(WM_PANE_LISTING, reinterpret_cast<platform::WPARAM>(&m_aListing),
                    reinterpret_cast<platform::LPARAM>(&m_csCurrentDir));
        SendToOwner(WM_PANE_READY, 0, -1);
    }
    return listed;
}
