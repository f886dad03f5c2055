#pragma once
// Hands the results of one query hit to the find-result thread: one connection at a
// time (the mutex "BEFORE_QUERYHIT"), only for the search the result view shows, and
// only while the find-result thread is idle. The result view is then told when results
// came. False when the connection must end (its search is no longer the view's, or the
// program is going down).

#include <string>

#include "base/transfer_record.h"
#include "gnutella/gnutella_context.h"

bool HandOverResults(CGnutellaContext& context, platform::HWND mainFrame, CTransferRecordArray& results,
                     const std::string& query);

// The result view's current search; false when the view did not answer within 1000 ms.
bool AskCurrentQuery(platform::HWND view, std::string& text);
