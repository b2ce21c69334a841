#pragma once
// A libpq connection's socket under the event loop: tells its owner when the
// socket can be read or written, and follows libpq to a new socket while it
// tries one host after another. And the end of a connection, which must not
// wait for the database either.

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

struct pg_conn;
typedef struct pg_conn PGconn;

namespace apserver {

class PostgresSocket {
  public:
    PostgresSocket(QObject *owner, std::function<void()> onReadable,
                   std::function<void()> onWritable);
    ~PostgresSocket() { stop(); }
    PostgresSocket(const PostgresSocket &) = delete;
    PostgresSocket &operator=(const PostgresSocket &) = delete;

    // Watches conn's socket as it is now, for what is asked.
    void watch(PGconn *conn, bool read, bool write);
    void stop();

  private:
    QObject *owner_;
    std::function<void()> onReadable_;
    std::function<void()> onWritable_;
    qintptr socket_ = -1;
    std::unique_ptr<QSocketNotifier> readable_;
    std::unique_ptr<QSocketNotifier> writable_;
};

// Closes conn; with cancel, a statement it still runs is cancelled first,
// without waiting for the database.
void finishConnection(PGconn *conn, bool cancel);

} // namespace apserver
