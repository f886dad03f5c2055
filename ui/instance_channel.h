#pragma once
// The running program's door for links: a local socket in the runtime folder where a
// second start of Korvalo hands over its links and ends. The message is one link per
// line and an empty line; the answer "OK" comes once the links were taken.
//
//     CInstanceChannel channel;
//     channel.Listen(path);   // only while holding the working folder's lock
//     connect(&channel, &CInstanceChannel::LinksReceived, ...);   // the list may be empty:
//                                                                 // a plain start, show the window
//     a second start:  CInstanceChannel::HandOver(path, links)

#include <QObject>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

class CInstanceChannel : public QObject {
    Q_OBJECT
public:
    explicit CInstanceChannel(QObject* parent = nullptr);
    ~CInstanceChannel() override;

    // Replaces a socket file a program that ended left behind. False (with ErrorText())
    // when it cannot listen.
    bool Listen(const QString& path);
    QString ErrorText() const { return m_csError; }

    // Hands links to the program listening at path. True when it answered that it took them.
    static bool HandOver(const std::string& path, const QStringList& links, int timeoutMs = 5000);
    // The arguments of a start that are links ("scheme://..."); the rest are options.
    static QStringList LinksInArguments(const QStringList& arguments);

signals:
    void LinksReceived(const QStringList& links);

private:
    void OnConnection();
    void OnReadable(QLocalSocket* socket);

    QLocalServer* m_pServer;
    QString m_csError;
};
