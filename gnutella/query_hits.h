#pragma once
// Query hits: the payload a peer sends back for one of our queries, read into search
// results. Only bytes inside the payload are ever read; a record that runs past its end
// ends the parse with what was read before it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/transfer_record.h"

// The filters of one search (the template's dwMinSize, dwMaxSize, m_bExactPhrase).
struct CSearchFilter {
    std::uint64_t qwMinSize = 0;
    std::uint64_t qwMaxSize = 0xFFFFFFFFu;
    bool bExactPhrase = false;
    static CSearchFilter FromTemplate(const CTransferRecord& templateRecord);
};

// True for hosts the results of which are dropped (private networks).
bool IsPrivateHitHost(const std::string& host);

// Appends one result per accepted record of the payload to results: csProtocol
// "GNUTELLA", FtpAttributes "-", dwFileIndex, qwFileSize, csFileName, csAddress
// ("a.b.c.d:port" of the hit), csExBlock (the extension block up to its first 0x1C,
// "urn:sha1:" when empty) and csFindQuery = query. Records from private addresses,
// outside the size limits, or (exact phrase) whose name lacks the query are dropped; a
// record starting with "RAZA" ends the parse. Of results with the same name only the
// first stays.
void ParseHits(std::string_view payload, const std::string& query, const CSearchFilter& filter,
               CTransferRecordArray& results);
