#pragma once
// The listener: accepts stations, keeps their sessions, runs their queries on
// the worker pool and logs each request.

#include "apserver/server_options.h"
#include "apserver/worker_pool.h"

#include <QHash>
#include <QTcpServer>
#include <QTimer>
#include <memory>

namespace apserver {

class Session;
struct QueryInFlight;

class Apserver : public QObject {
    Q_OBJECT
  public:
    explicit Apserver(ServerOptions options, QObject *parent = nullptr);
    ~Apserver() override;

    bool listen(QString *error);
    QHostAddress address() const { return listener_.serverAddress(); }
    quint16 port() const { return listener_.serverPort(); }

    // Called by a session: run the query; the worker writes the answer itself
    // when it can, otherwise it goes through finishQuery().
    void runQuery(Session *session, const wire::QueryRequest &request,
                  std::shared_ptr<QueryInFlight> inFlight);

  private:
    void acceptConnections();

    ServerOptions options_;
    QTcpServer listener_;
    QHash<quint64, Session *> sessions_;
    quint64 nextSessionId_ = 1;
    // Request lines are written when a worker runs out of work, and by this
    // clock while none does.
    QTimer logFlushTimer_;
    // Last: joined first on destruction, before anything its tasks post to.
    std::unique_ptr<WorkerPool> pool_;
};

} // namespace apserver
