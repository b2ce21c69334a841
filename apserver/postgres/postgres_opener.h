#pragma once
// Opens one libpq connection without ever waiting for the database: the
// connect (PQconnectStart and PQconnectPoll, tried again a few times while
// no database answers), then the session's settings and the role check, all
// within one deadline. Hands over the open connection, or says why there is
// none.

#include "apserver/postgres/postgres_request.h"
#include "apserver/postgres/postgres_socket.h"
#include "apserver/requests/database_fault.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QTimer>
#include <functional>

namespace apserver {

class PostgresOpener : public QObject {
  public:
    enum class Step {
        Connecting,  // PQconnectPoll until the connection is made
        Pausing,     // between two connect tries
        Configuring, // the session settings
        CheckingRole,
    };
    // The open connection, non-blocking, now the receiver's to close.
    using Opened = std::function<void(PGconn *)>;
    using Failed = std::function<void(const DatabaseFault &)>;

    // Starts at once; one of the two is called later, from the event loop,
    // as the last thing the opener does.
    PostgresOpener(const PostgresOptions &options, QDeadlineTimer deadline, Opened opened,
                   Failed failed, QObject *parent = nullptr);
    // A connection not handed over is closed.
    ~PostgresOpener() override;
    // Its request's station went: closes the connection, and cancels a
    // set-up statement the database still runs. Calls neither back.
    void abandon();

  private:
    void socketReadable();
    void socketWritable();
    void startConnect();
    void pollConnect();
    void connectFailed(const DatabaseFault &fault);
    void sendCommands(const QByteArray &commands, Step step);
    void readCommands();
    void commandsDone();
    void flushOutput();
    void watchSocket();
    // Ends without a connection.
    void fail(const DatabaseFault &fault, bool cancel = false);

    PostgresOptions options_;
    QDeadlineTimer deadline_;
    Opened opened_;
    Failed failed_;
    Step step_ = Step::Connecting;
    PGconn *conn_ = nullptr;
    PostgresSocket socket_;
    QTimer timer_; // the connect's limit, a pause, or the deadline
    int connectTries_ = 0;
    bool connectWantsWrite_ = false;
    bool flushPending_ = false; // libpq holds output the socket did not take yet
    // The first error of the set-up's commands, or the role check's refusal.
    QString commandError_;
    DatabaseFault roleFault_;
};

} // namespace apserver
