#include "apserver/postgres/postgres_socket.h"

#include <libpq-fe.h>
#include <thread>

namespace apserver {

PostgresSocket::PostgresSocket(QObject *owner, std::function<void()> onReadable,
                               std::function<void()> onWritable)
    : owner_(owner), onReadable_(std::move(onReadable)), onWritable_(std::move(onWritable)) {}

void PostgresSocket::watch(PGconn *conn, bool read, bool write) {
    const qintptr socket = PQsocket(conn);
    if (socket != socket_) {
        stop();
        socket_ = socket;
        if (socket < 0)
            return;
        readable_ = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read);
        QObject::connect(readable_.get(), &QSocketNotifier::activated, owner_,
                         [this] { onReadable_(); });
        writable_ = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Write);
        QObject::connect(writable_.get(), &QSocketNotifier::activated, owner_,
                         [this] { onWritable_(); });
    }
    if (!readable_)
        return;
    readable_->setEnabled(read);
    writable_->setEnabled(write);
}

void PostgresSocket::stop() {
    // Later: a notifier may be the one whose signal runs now.
    for (auto *notifier : {&readable_, &writable_}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            notifier->release()->deleteLater();
        }
    }
    socket_ = -1;
}

void finishConnection(PGconn *conn, bool cancel) {
    if (!conn)
        return;
    // libpq before 17 cancels only by waiting for the database, which may
    // never answer: the wait happens on a thread of its own, which touches
    // nothing else.
    if (cancel) {
        if (PGcancel *request = PQgetCancel(conn)) {
            std::thread([request] {
                char error[256];
                PQcancel(request, error, sizeof error);
                PQfreeCancel(request);
            }).detach();
        }
    }
    PQfinish(conn);
}

} // namespace apserver
