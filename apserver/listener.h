#pragma once
// Accepts stations and keeps their sessions; owns the worker pool their
// queries run on.

#include "apserver/request_dispatcher.h"
#include "apserver/server_options.h"
#include "apserver/worker_pool.h"

#include <QHash>
#include <QTcpServer>
#include <QTimer>
#include <memory>

namespace apserver {

class Session;

class Listener : public QObject {
    Q_OBJECT
  public:
    explicit Listener(ServerOptions options, QObject *parent = nullptr);
    ~Listener() override;

    bool listen(QString *error);
    QHostAddress address() const { return server_.serverAddress(); }
    quint16 port() const { return server_.serverPort(); }

  private:
    void acceptConnection(QTcpSocket *socket);

    ServerOptions options_;
    QTcpServer server_;
    PeerFilter peers_;
    QHash<quint64, Session *> sessions_;
    quint64 nextSessionId_ = 1;
    // Request lines are written when a worker runs out of work, and by this
    // clock while none does.
    QTimer logFlushTimer_;
    // Joined first on destruction, before the dispatcher its tasks post to.
    std::unique_ptr<WorkerPool> pool_;
    std::unique_ptr<RequestDispatcher> dispatcher_;
};

} // namespace apserver
