#pragma once
// An SFTP download over several sessions at once. The worker's own session fetches a range
// like every further one; a further session is a connection and login of its own that
// takes only the host key the worker's session was opened with. Each range is read through
// the read pipeline into the file made at its final size, at the range's offset; a range
// split for a free session ends where the split put it. A session the server refuses keeps
// the download to the sessions it has. The map of ranges is stored through the segment
// journal, so a stopped download goes on from every range's offset. The file's size and
// modification time are the map's validator.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/segmented_fetch.h"
#include "sftp/sftp_session.h"

// Where further sessions go and with what.
struct CSftpSegmentSource {
    std::string csHost;
    int nPort = SFTP_DEFAULT_PORT;
    std::string csUser;
    std::string csPassword;
    std::string csRemote;    // the file's path on the server
    std::string csHostKey;   // the fingerprint the worker's session accepted
    CSshPaths paths = CSshPaths::ForUser();
};

// The validator of a remote file: its size and modification time.
std::string SftpValidator(std::uint64_t size, std::int64_t modified);

struct CSftpSegmentsOutcome : CRangeFetchOutcome {};

class CSftpSegmentedDownload : public CSegmentedFetch {
public:
    // first: the worker's session, open, used only on the thread that calls Run.
    CSftpSegmentedDownload(CTransferRecord record, CSftpSegmentSource source, CSegmentMap map, int connections,
                           CSftpSession& first);

    // On the worker's thread: fetches every range. tick is called there a few times a
    // second and after pieces of the worker's session; true from it stops the download.
    void Run(CSftpSegmentsOutcome& outcome, const std::function<bool()>& tick);

private:
    // Fetches ranges over session (opened here when null) until none is left.
    void Serve(CSftpSession* session, const std::function<bool()>& tick);
    std::unique_ptr<CSftpSession> OpenFurther(std::string& error);
    // Reads the segment's range until it ends (true).
    bool Fetch(CSftpSession& session, std::uint64_t segment, const std::function<bool()>& tick, std::string& error);

    const CSftpSegmentSource m_source;
    const int m_nConnections;
    CSftpSession& m_first;

    // Under m_mutex:
    bool m_bNoMoreSessions = false;
    int m_nServing = 0;
};
