#pragma once
// The status bar line of files the user opened in a pane (a double click on a file
// downloads it): where each goes when it starts, where it went when it is complete, and
// that it failed, with the reason, when it failed.
//
//     CDownloadStatus status(frame, [bar](const QString& line) { bar->showMessage(line); });
//     status.Follow(record);    // a record the pane started, with its key

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "app/transfers_list.h"

class CMainFrame;

class CDownloadStatus : public QObject, public CTransfersListObserver {
public:
    using CSink = std::function<void(const QString& line)>;
    CDownloadStatus(CMainFrame& frame, CSink sink, QObject* parent = nullptr);
    ~CDownloadStatus() override;
    CDownloadStatus(const CDownloadStatus&) = delete;
    CDownloadStatus& operator=(const CDownloadStatus&) = delete;

    // Tells where the transfer goes and follows it to its end.
    void Follow(const CTransferRecord& record);
    // Stops following the list (before the frame ends it).
    void Detach();

    void OnTransferEvent(const CTransferRecord& record, int event) override;

    // The local path (or server address) a record writes.
    static std::string Destination(const CTransferRecord& record);

private:
    CTransfersList* List() const;

    CMainFrame& m_frame;
    CTransfersList* m_pList;
    CSink m_sink;
    std::map<std::int64_t, std::string> m_followed;   // key -> destination
};
