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

// The kinds of IPv4 address that are not on the Internet.
enum class EAddressRange { Public, ThisNetwork, Loopback, LinkLocal, Private10, Private172, Private192, Multicast };
EAddressRange AddressRange(std::uint32_t address);   // a.b.c.d as (a << 24) | ... | d
// The range of a dotted IPv4 text (an IPv6 one only for ::1 and ::ffff:a.b.c.d); Public
// when it is not such a text.
EAddressRange AddressRange(std::string_view text);

// Whether a hit naming hitAddress may be used when it came over a connection with
// peerAddress: a hit may point at a local or internal address only when the peer that
// delivered it is itself in that range (never at a multicast one).
bool MayUseHitAddress(std::uint32_t hitAddress, std::string_view peerAddress);

// True for a file name that holds a control character (C0, DEL or C1 in UTF-8).
bool HasControlCharacter(std::string_view name);

// Appends one result per accepted record of the payload to results: csProtocol
// "GNUTELLA", FtpAttributes "-", dwFileIndex, qwFileSize, csFileName, csAddress
// ("a.b.c.d:port" of the hit), csExBlock (the extension block up to its first 0x1C,
// "urn:sha1:" when empty) and csFindQuery = query. Dropped: every record of a hit whose
// address MayUseHitAddress refuses for peerAddress (the address of the peer connection
// that delivered the payload), records whose name holds a control character,
// records outside the size limits, and (exact phrase) records whose name lacks the query
// once both are folded (FoldForMatch); a record starting with "RAZA" ends the parse. Of
// results with the same name only the first stays.
void ParseHits(std::string_view payload, const std::string& query, const CSearchFilter& filter,
               std::string_view peerAddress, CTransferRecordArray& results);
