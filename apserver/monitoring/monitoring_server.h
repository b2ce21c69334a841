#pragma once
// The monitoring's HTTP port (--metrics-listen): GET /metrics for
// Prometheus, GET / for the line status page, 404 or 405 for anything
// else. Qt HttpServer reads the requests; this side bounds them as the
// station port is bounded: the allowed networks, a few connections at once,
// one small request per connection, read and answered within a few seconds.
// Everything runs on the sessions' thread, between the stations' events,
// and reads the figures they keep.

#include "apserver/monitoring/http_figures.h"
#include "apserver/network/peer_filter.h"
#include "apserver/requests/request_figures.h"
#include "apserver/service/server_options.h"

#include <QAbstractHttpServer>
#include <QTcpServer>

namespace apserver {

class ConnectionAcceptor;

class MonitoringServer : public QAbstractHttpServer {
    Q_OBJECT
  public:
    // Connections open at once; more are closed at once.
    static constexpr int MaxConnections = 16;
    // The whole request, line and headers (and any body).
    static constexpr qint64 MaxRequestBytes = 8 * 1024;
    // From a connection's accept to its answer.
    static constexpr int ConnectionLimitMs = 5000;

    MonitoringServer(const ServerOptions &options, const RequestFigures &figures,
                     QObject *parent = nullptr);
    ~MonitoringServer() override;

    bool listen(QString *error);
    QHostAddress address() const;
    quint16 port() const;

  protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;
    void missingHandler(const QHttpServerRequest &request, QTcpSocket *socket) override;

  private:
    class HandOver;
    void accept(qintptr socket);
    void bound(QTcpSocket *socket);

    const ServerOptions options_;
    const RequestFigures &figures_;
    HttpFigures http_;
    PeerFilter peers_;
    HandOver *server_ = nullptr; // the http server's child
    ConnectionAcceptor *acceptor_ = nullptr;
    int open_ = 0;
    qint64 startMs_ = 0;
};

} // namespace apserver
