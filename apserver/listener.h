#pragma once
// Accepts stations and keeps their sessions; owns the query runner their
// requests go to (SQLite's workers or PostgreSQL's connections).

#include "apserver/request_dispatcher.h"
#include "apserver/server_options.h"

#include <QHash>
#include <QTcpServer>
#include <QTimer>
#include <functional>
#include <memory>

namespace apserver {

class ConnectionAcceptor;
class Session;

class Listener : public QObject {
    Q_OBJECT
  public:
    explicit Listener(ServerOptions options, QObject *parent = nullptr);
    ~Listener() override;

    bool listen(QString *error);
    QHostAddress address() const { return server_.serverAddress(); }
    quint16 port() const { return server_.serverPort(); }
    // Takes no more stations, answers every request already received, then
    // calls stopped(): once every station is answered, or after limitMs.
    void stop(int limitMs, std::function<void()> stopped);

  private:
    void acceptConnection(qintptr socket);
    void checkStopped();

    ServerOptions options_;
    QTcpServer server_;
    ConnectionAcceptor *acceptor_ = nullptr;
    PeerFilter peers_;
    QHash<quint64, Session *> sessions_;
    quint64 nextSessionId_ = 1;
    // Request lines are written when a worker runs out of work, and by this
    // clock while none does.
    QTimer logFlushTimer_;
    // Destroyed after the dispatcher, which holds a reference to it.
    std::unique_ptr<QueryRunner> runner_;
    std::unique_ptr<RequestDispatcher> dispatcher_;
    std::function<void()> stopped_;
    QTimer stopLimit_;
};

} // namespace apserver
