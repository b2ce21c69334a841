#pragma once
// A second handle on a station's socket, for a worker thread to write an
// answer with while the main thread keeps the socket's own handle (which Qt
// may close at any time when the peer goes).

#include <QtGlobal>

namespace apserver {

// -1 where the platform offers none: the answer then goes the long way.
qintptr duplicateSocket(qintptr socket);
// Writes what fits without waiting; the bytes written, or -1 on a broken link.
qint64 sendWithoutWaiting(qintptr socket, const char *data, qint64 size);
void closeDuplicate(qintptr socket);
// True when the peer reset the connection (it is gone, not just done
// sending); false where the platform cannot tell.
bool peerReset(qintptr socket);

} // namespace apserver
