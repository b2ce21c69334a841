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

} // namespace apserver
