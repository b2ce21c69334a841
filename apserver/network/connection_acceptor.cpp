/*
 * Accepts the connections waiting on a listening socket and hands each descriptor on through
 * accepted(). The notifier starts a round that runs until none is waiting or an attempt fails. A
 * failure switches the notifier off and leaves the next try to retry_, after a pause that doubles
 * up to a limit; quiet_ ends the spell once failures stop. The server must be listening before the
 * acceptor is made, since the notifier is bound to its descriptor then.
 */
#include "apserver/network/connection_acceptor.h"

#include "apserver/service/server_log.h"

#include <algorithm>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#endif

namespace apserver {

namespace {

// A few tries a second at most: each is one failing accept() call.
constexpr int FirstPauseMs = 50;
// Successive failures wait 50, 100, 200, 400 and then 500 ms each time.
constexpr int LongestPauseMs = 500;
// No failure for this long ends a spell.
constexpr int QuietMs = 5000;

// Taken and PeerGone let the round go on to the next connection; NoneWaiting and Failed end it.
enum class Accept { Taken, NoneWaiting, PeerGone, Failed };

// One pending connection off a non-blocking listening socket; *reason says
// why none was taken.
Accept acceptOne(qintptr listener, qintptr *socket, QString *reason) {
#ifdef Q_OS_WIN
    const SOCKET s = ::accept(SOCKET(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        *socket = qintptr(s);
        return Accept::Taken;
    }
    const int error = WSAGetLastError();
    *reason = QStringLiteral("Windows socket error %1").arg(error);
    if (error == WSAEWOULDBLOCK)
        return Accept::NoneWaiting;
    return error == WSAECONNRESET ? Accept::PeerGone : Accept::Failed;
#else
    int s = -1;
    // A signal may interrupt the call before it takes anything; that is no failure, so it is tried
    // again.
    do {
#ifdef Q_OS_LINUX
        // Sets close-on-exec in the same call, so that a child process started from another thread
        // at that moment cannot inherit the socket.
        s = ::accept4(int(listener), nullptr, nullptr, SOCK_CLOEXEC);
#else
        s = ::accept(int(listener), nullptr, nullptr);
        if (s >= 0)
            ::fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
    } while (s < 0 && errno == EINTR);
    if (s >= 0) {
        *socket = s;
        return Accept::Taken;
    }
    *reason = QString::fromLocal8Bit(std::strerror(errno));
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Accept::NoneWaiting;
    // Both errors concern one connection, not the listener, so they need no pause.
    return errno == ECONNABORTED || errno == EPROTO ? Accept::PeerGone : Accept::Failed;
#endif
}

} // namespace

ConnectionAcceptor::ConnectionAcceptor(QTcpServer *server) : QObject(server), server_(server) {
    server_->pauseAccepting();
    notifier_ =
        std::make_unique<QSocketNotifier>(server_->socketDescriptor(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ConnectionAcceptor::acceptPending);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] {
        if (!notifier_)
            return;
        // Enabled before the attempt, because a failure in it must be able to switch the notifier
        // off again; the other way round it would stay on.
        notifier_->setEnabled(true);
        acceptPending();
    });
    quiet_.setSingleShot(true);
    quiet_.setInterval(QuietMs);
    connect(&quiet_, &QTimer::timeout, this, &ConnectionAcceptor::spellEnded);
}

// quiet_ is left running, so the end of a spell can still be logged.
void ConnectionAcceptor::stop() {
    notifier_.reset();
    retry_.stop();
}

void ConnectionAcceptor::acceptPending() {
    // Many stations may come at once after a network outage: take them all.
    for (;;) {
        qintptr descriptor = -1;
        QString reason;
        switch (acceptOne(server_->socketDescriptor(), &descriptor, &reason)) {
        case Accept::Taken:
            // The next failure starts at the shortest pause again, but failures_ stays: one
            // success does not end the spell.
            pauseMs_ = 0;
            emit accepted(descriptor);
            break;
        case Accept::NoneWaiting:
            return;
        case Accept::PeerGone:
            // The station went before its connection was taken; others may wait.
            break;
        case Accept::Failed:
            // Out of descriptors or memory, mostly.
            failed(reason);
            return;
        }
    }
}

void ConnectionAcceptor::failed(const QString &reason) {
    if (failures_++ == 0) {
        since_.start();
        writeLogLine(QStringLiteral("tessel-apserver: cannot accept connections (%1); "
                                    "trying again until it can")
                         .arg(reason),
                     LogPriority::Error);
    }
    // The waiting connection keeps the listening socket readable, so an enabled notifier would
    // fire again and again during the pause.
    notifier_->setEnabled(false);
    pauseMs_ = pauseMs_ == 0 ? FirstPauseMs : std::min(LongestPauseMs, pauseMs_ * 2);
    retry_.start(pauseMs_);
    // Starts the quiet time afresh. It must stay longer than the longest pause, or a spell would
    // be reported over between two tries.
    quiet_.start();
}

// The quiet time is subtracted, which leaves the span from the first failure to the last: failures
// at 0 and 3000 ms end the spell at 8000 and log about 3000. Clearing the count lets the next
// failure be logged as a new spell.
void ConnectionAcceptor::spellEnded() {
    writeLogLine(QStringLiteral("tessel-apserver: accepting connections again; %1 failed "
                                "attempts in %2 ms")
                     .arg(failures_)
                     .arg(since_.elapsed() - QuietMs),
                 LogPriority::Notice);
    failures_ = 0;
}

} // namespace apserver
