/*
 * Holds the server and login a worker asks for more work with, and checks whether a queued record
 * fits them.
 */
#include "engine/server_criteria.h"

#include "base/transfer_record.h"

CServerCriteria::CServerCriteria(std::string hostAddress, std::string hostPort, std::string user, std::string password)
    : m_csHostAddress(std::move(hostAddress)),
      m_csHostPort(std::move(hostPort)),
      m_csUser(std::move(user)),
      m_csPassword(std::move(password))
{
}

bool CServerCriteria::Matches(const CTransferRecord& record) const
{
    if (record.csHostAddress != m_csHostAddress || record.csHostPort != m_csHostPort)
        return false;
    // Either login pair is enough: a record whose destination login differs still matches through
    // its source login.
    return (record.csUser == m_csUser && record.csPassword == m_csPassword) ||
           (record.csUserSource == m_csUser && record.csPasswordSource == m_csPassword);
}
