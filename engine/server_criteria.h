#pragma once
// The payload of WM_GET_QUEUED_TRANSFER: the server a worker holds a connection to and
// the login it used, when it asks the main frame for more work there. The message is
// sent, so the object stays the sender's.

#include <optional>
#include <string>

#include "platform/message.h"

class CTransferRecord;

class CServerCriteria : public platform::MessagePayload {
public:
    CServerCriteria() = default;
    CServerCriteria(std::string hostAddress, std::string hostPort, std::string user, std::string password);

    // Same host and port, and the login equals either the record's destination login
    // (csUser, csPassword) or its source login (csUserSource, csPasswordSource).
    bool Matches(const CTransferRecord& record) const;

    std::string m_csHostAddress;
    std::string m_csHostPort;
    std::string m_csUser;
    std::string m_csPassword;
    // The worker has just queued a folder's entries: other workers may take them at once,
    // up to the connections allowed to the server.
    bool m_bSpread = false;
    // Not empty: the worker takes the entry handed out over at once. The frame writes this
    // text to the entry's log and takes the entry out of the queue in the same answer, as
    // WM_DEQUEUE_TRANSFER would.
    std::string m_csTakeOverLog;
    // With a take-over: the frame also tells the Transfers list that the file's job starts
    // on the asking worker (WM_TRANSFER_EVENT TRANSFER_EVENT_JOB_START, as the worker would
    // send it) and keeps the list's answer in m_startAnswer; empty while it told nothing.
    bool m_bAnnounceStart = false;
    std::optional<platform::LRESULT> m_startAnswer;
};
