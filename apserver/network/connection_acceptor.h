#pragma once
// Takes stations' connections off the listening socket, and keeps doing so
// when the process runs out of file descriptors. Qt 6.4's QTcpServer does not:
// after a failed accept() it either stops accepting for good or, depending on
// an earlier error, retries at once without end at full processor load. Here
// a failure (for want of descriptors or memory, mostly) pauses accepting for a
// short, growing while; the spell is logged when it begins and once it is over, not
// per attempt, since while descriptors are short every station that leaves
// lets one more in and the next attempt fails again.

#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <memory>

namespace apserver {

class ConnectionAcceptor : public QObject {
    Q_OBJECT
  public:
    // The server listens already; Qt's own accepting is switched off.
    explicit ConnectionAcceptor(QTcpServer *server);
    // Takes no more connections, before the listening socket is closed.
    void stop();

  signals:
    // A new connection's socket, owned by the receiver.
    void accepted(qintptr socket);

  private:
    void acceptPending();
    void failed(const QString &reason);
    void spellEnded();

    QTcpServer *server_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer retry_;
    QTimer quiet_; // runs from the latest failure
    QElapsedTimer since_;
    int failures_ = 0; // in this spell
    int pauseMs_ = 0;
};

} // namespace apserver
