#pragma once
// What an explorer pane hands to the main frame: transfer records built from listed
// items (the source half) and completed with the place they go to (the destination
// half), the program-wide drag and copy lists, the text/uri-list form of items for the
// desktop, and the drop step every drop and paste goes through.

#include <QList>
#include <QUrl>

#include <functional>
#include <string>
#include <vector>

#include "platform/message.h"
#include "base/transfer_record.h"
#include "ui/navigator_address.h"
#include "ui/navigator_model.h"

class CVexoApp;
class QMimeData;

// One side of a transfer: a pane's place and the login it holds there.
struct CPaneSide {
    CPaneAddress address;
    std::string csUser;
    std::string csPassword;
    platform::HWND hWnd = 0;

    // The folder items of this side live in: a local folder or a server path, ending in "/".
    std::string Folder() const;
    // "host" of "host:port" (IPv6 brackets kept).
    std::string Host() const;
};

// The source half of a record for a listed item of the side.
CTransferRecord SourceRecord(const CPaneItem& item, const CPaneSide& side);
// A record for a local file or folder named by its path; false when it does not exist.
bool LocalRecord(const std::string& path, CTransferRecord& record);
// Completes the record with its destination.
void ApplyDestination(CTransferRecord& record, const CPaneSide& destination);
// True when the record's source already is the destination (a drop onto its own folder).
bool IsSamePlace(const CTransferRecord& record, const CPaneSide& destination);
// True when the record writes into the folder the address shows or into one below it
// (the listing there may have changed).
bool WritesBelow(const CTransferRecord& record, const CPaneAddress& shown);

// The program's lists of items being dragged and of items copied with "Copy".
CTransferRecordArray& DragList();
CTransferRecordArray& CopyList();

// The mime data of items: text/uri-list (a local path as file://, a server item as
// ftp:// or ftps:// without the password) plus a mark telling this program's own
// panes that the drag list (or copy list) holds the records.
QMimeData* ItemsMimeData(const CTransferRecordArray& records);
// Whether the mime data carries the mark of this program (this process).
bool IsOwnMimeData(const QMimeData* data);
// Records for the local files and folders among urls; other addresses are skipped.
CTransferRecordArray RecordsFromUrls(const QList<QUrl>& urls);

// The answer to the already-exists question for a record of a drop (ASK_*).
using CExistsQuestion = std::function<int(const std::vector<std::string>& names, const CTransferRecord& record)>;

// The common drop step: nothing for an empty list or a "My Computer" destination (the
// list then stays as it is); otherwise each record is asked about (ASK_CANCEL skips
// it), given the destination and sent to the main frame, and the list is emptied.
// Returns the number of records sent; started, when given, gets them with their keys.
int RunDropStep(CVexoApp& app, CTransferRecordArray& records, const CPaneSide& destination,
                const std::vector<std::string>& destinationNames, const CExistsQuestion& ask,
                CTransferRecordArray* started = nullptr);
