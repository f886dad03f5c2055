/*
 * Runs a local socket server that receives lists of links from a second start of the program, and
 * gives a client side for sending them. A message is one link per line followed by an empty line,
 * and the server answers "OK\n". OnConnection takes each new socket and calls OnReadable.
 * OnReadable waits until a whole message is buffered, answers, disconnects, and then emits
 * LinksReceived through the event queue.
 */
#include "ui/instance_channel.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>

#include "platform/instance_lock.h"

namespace {

// A message larger than this is not a list of links; the connection is dropped.
constexpr qint64 MAX_MESSAGE = 1 << 20;

}  // namespace

CInstanceChannel::CInstanceChannel(QObject* parent) : QObject(parent), m_pServer(new QLocalServer(this))
{
    // UserAccessOption limits connections to the same user.
    m_pServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_pServer, &QLocalServer::newConnection, this, &CInstanceChannel::OnConnection);
}

CInstanceChannel::~CInstanceChannel()
{
    m_pServer->close();
}

bool CInstanceChannel::Listen(const QString& path)
{
    // Any socket file already at path is removed before listening, so a stale file does not make
    // listen fail.
    QLocalServer::removeServer(path);
    if (m_pServer->listen(path))
        return true;
    m_csError = m_pServer->errorString();
    return false;
}

bool CInstanceChannel::HandOver(const std::string& path, const QStringList& links, int timeoutMs)
{
    std::string message;
    for (const QString& link : links)
        message += link.toStdString() + "\n";
    message += "\n";
    std::string answer;
    return platform::AskLocalSocket(path, message, answer, timeoutMs) && answer == "OK";
}

QStringList CInstanceChannel::LinksInArguments(const QStringList& arguments)
{
    static const QRegularExpression link(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    QStringList links;
    for (const QString& argument : arguments)
        if (link.match(argument).hasMatch())
            links << argument;
    return links;
}

void CInstanceChannel::OnConnection()
{
    // All pending connections are drained. Each socket deletes itself after it disconnects, and
    // OnReadable is called at once for data that arrived before the connection was set up.
    while (QLocalSocket* socket = m_pServer->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadable(socket); });
        OnReadable(socket);
    }
}

void CInstanceChannel::OnReadable(QLocalSocket* socket)
{
    // The property ensures that only one message per socket is handled.
    if (socket->property("korvaloDone").toBool())
        return;
    const QByteArray data = socket->peek(MAX_MESSAGE + 1);
    // peek leaves the bytes buffered until a full message is present. A leading '\n' is an empty
    // list, so one byte is consumed; otherwise everything through the "\n\n" is consumed. For
    // example, "a\nb\n\n" gives an end of 3, and 5 bytes are read.
    const qsizetype end = data.startsWith('\n') ? 0 : data.indexOf("\n\n");
    // On an incomplete message the code waits for more data; once more than MAX_MESSAGE bytes
    // arrive without an end, the connection is dropped.
    if (end < 0) {
        if (data.size() > MAX_MESSAGE)
            socket->abort();
        return;
    }
    socket->read(end + (end == 0 ? 1 : 2));
    socket->setProperty("korvaloDone", true);
    QStringList links;
    // Lines are trimmed, and blank ones are skipped.
    for (const QByteArray& line : data.left(end).split('\n'))
        if (!line.trimmed().isEmpty())
            links << QString::fromUtf8(line.trimmed());
    socket->write("OK\n");
    socket->flush();
    socket->disconnectFromServer();
    // The links are opened once the sender has its answer (opening may ask the user).
    QMetaObject::invokeMethod(this, [this, links] { emit LinksReceived(links); }, Qt::QueuedConnection);
}
