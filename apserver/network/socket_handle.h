#pragma once
// A station's connected socket, by its descriptor: the few calls the stream
// makes on it, with the POSIX and Windows branches side by side.

#include <QHostAddress>
#include <QtGlobal>

namespace apserver {

enum class SocketIo { Done, WouldBlock, Ended, Broken };

// Non-blocking from now on, and no SIGPIPE for writes to a gone peer.
bool prepareSocket(qintptr socket);
bool socketPeer(qintptr socket, QHostAddress *address, quint16 *port);
// Reads what is there now, up to size; *read the bytes read. Ended: the peer
// ended its sending side. Broken: reset or failed.
SocketIo receiveNow(qintptr socket, char *data, qint64 size, qint64 *read);
// Writes what the socket takes now; *sent the bytes written.
SocketIo sendNow(qintptr socket, const char *data, qint64 size, qint64 *sent);
// Ends our sending side: the peer reads the end of the stream after what was sent.
void endSending(qintptr socket);
void closeSocket(qintptr socket);

} // namespace apserver
