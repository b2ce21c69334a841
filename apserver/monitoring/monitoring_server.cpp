/*
 * Serves the metrics text and a status page over HTTP on a port of its own, with bounds on peers,
 * open connections, request size and time. A descriptor goes from the acceptor to accept(), which
 * checks it, wraps it in a socket, sets the limits through bound() and hands it to Qt HttpServer,
 * which then calls handleRequest(). open_ counts the living sockets; http_ counts refusals and
 * answers, which /metrics shows in turn.
 */
#include "apserver/monitoring/monitoring_server.h"

#include "apserver/monitoring/metrics_text.h"
#include "apserver/monitoring/status_page.h"
#include "apserver/network/connection_acceptor.h"
#include "apserver/network/socket_handle.h"

#include <QDateTime>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpSocket>
#include <QTimer>

namespace apserver {

// The listening socket whose connections Qt HttpServer takes: they come from
// the acceptor, bounded, instead of Qt's own accept().
class MonitoringServer::HandOver : public QTcpServer {
  public:
    using QTcpServer::QTcpServer;
    // addPendingConnection() is protected in QTcpServer; this opens it to accept().
    void handOver(QTcpSocket *socket) { addPendingConnection(socket); }
    // Qt resumes its own accept() once a pending connection is taken, which
    // would let connections past the bounds.
    QTcpSocket *nextPendingConnection() override {
        QTcpSocket *socket = QTcpServer::nextPendingConnection();
        // Has to follow the base call, which resumes accepting; a pause before it would be undone.
        pauseAccepting();
        return socket;
    }
};

namespace {

using Status = QHttpServerResponder::StatusCode;

// On every answer: the page loads nothing from elsewhere and runs no script,
// and each connection carries one request.
const char *const Headers[][2] = {
    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
    {"Connection", "close"},
};

void respond(QHttpServerResponder &responder, Status status, const QByteArray &type,
             const QByteArray &body, const QByteArray &allow = {}) {
    responder.writeStatusLine(status);
    responder.writeHeader("Content-Type", type);
    responder.writeHeader("Content-Length", QByteArray::number(body.size()));
    for (const auto &header : Headers)
        responder.writeHeader(header[0], header[1]);
    if (!allow.isEmpty())
        responder.writeHeader("Allow", allow);
    responder.writeBody(body);
}

} // namespace

MonitoringServer::MonitoringServer(const ServerOptions &options, const RequestFigures &figures,
                                   QObject *parent)
    : QAbstractHttpServer(parent), options_(options), figures_(figures),
      peers_(options.metricsAllowedPeers, QStringLiteral("--metrics-allow-peers")),
      startMs_(QDateTime::currentMSecsSinceEpoch()) {}

MonitoringServer::~MonitoringServer() = default;

bool MonitoringServer::listen(QString *error) {
    server_ = new HandOver(this);
    server_->setListenBacklogSize(1024);
    if (!server_->listen(options_.metricsAddress, options_.metricsPort)) {
        *error = QStringLiteral("Cannot listen on %1:%2 for monitoring: %3")
                     .arg(options_.metricsAddress.toString())
                     .arg(options_.metricsPort)
                     .arg(server_->errorString());
        return false;
    }
    // Only once the port is open: bind() expects a server that already listens.
    acceptor_ = new ConnectionAcceptor(server_);
    connect(acceptor_, &ConnectionAcceptor::accepted, this, &MonitoringServer::accept);
    bind(server_);
    return true;
}

QHostAddress MonitoringServer::address() const {
    return server_ ? server_->serverAddress() : QHostAddress();
}

quint16 MonitoringServer::port() const {
    return server_ ? server_->serverPort() : 0;
}

// Owns the descriptor until a socket has taken it, so each early return closes it.
void MonitoringServer::accept(qintptr descriptor) {
    QHostAddress address;
    quint16 port = 0;
    if (!socketPeer(descriptor, &address, &port)) {
        closeSocket(descriptor);
        return;
    }
    const bool admitted = peers_.admits(address);
    // A peer that is not admitted counts as Peer even when the port is full; only an admitted one
    // counts as Connections.
    if (!admitted || open_ >= MaxConnections) {
        ++http_.refusals[int(admitted ? HttpRefusal::Connections : HttpRefusal::Peer)];
        closeSocket(descriptor);
        return;
    }
    auto *socket = new QTcpSocket(server_);
    if (!socket->setSocketDescriptor(descriptor)) {
        // The socket did not take the descriptor, so deleting it does not close that. open_ is not
        // raised yet, and no handler is connected that would lower it.
        delete socket;
        closeSocket(descriptor);
        return;
    }
    ++open_;
    // The place is freed when the socket object is destroyed, not already when it disconnects.
    connect(socket, &QObject::destroyed, this, [this] { --open_; });
    bound(socket);
    server_->handOver(socket);
}

// Before Qt HttpServer hears of the socket, so that these run first.
void MonitoringServer::bound(QTcpSocket *socket) {
    // Qt HttpServer reads all there is at each readyRead: only the new bytes
    // wait each time.
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, received = qint64(0)]() mutable {
        received += socket->bytesAvailable();
        // The sum covers headers and body together; exactly MaxRequestBytes still passes.
        if (received > MaxRequestBytes) {
            ++http_.refusals[int(HttpRefusal::Size)];
            socket->abort();
        }
    });
    // One request a connection: it ends once its answer is out.
    connect(socket, &QTcpSocket::bytesWritten, this, [socket] {
        // A long answer brings several bytesWritten signals, so only an empty buffer ends the
        // connection. handleRequest() writes the whole answer before it returns to the event loop,
        // so the buffer does not run empty halfway.
        if (socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    });
    // A child of the socket, so it is deleted with it and cannot fire afterwards.
    auto *limit = new QTimer(socket);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this, [this, socket] {
        ++http_.refusals[int(HttpRefusal::Time)];
        socket->abort();
    });
    // Keeps a connection that has already ended, one aborted for its size included, from also
    // counting as Time.
    connect(socket, &QTcpSocket::disconnected, limit, &QTimer::stop);
    // Started once and not renewed by traffic, so it bounds the whole connection, however slowly a
    // request trickles in.
    limit->start(ConnectionLimitMs);
}

bool MonitoringServer::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    const QString path = request.url().path();
    const bool known = path == QLatin1String("/metrics") || path == QLatin1String("/");
    Status status = Status::Ok;
    QByteArray type = "text/plain; charset=utf-8";
    QByteArray body;
    // The path is judged before the method: a POST to /x gets 404, a POST to / gets 405. The path
    // leaves out the query, so /metrics?a=1 is served too.
    if (!known) {
        status = Status::NotFound;
        body = "Not found: this port serves /metrics and /\n";
    } else if (request.method() != QHttpServerRequest::Method::Get) {
        status = Status::MethodNotAllowed;
        body = "Only GET\n";
    } else if (path == QLatin1String("/metrics")) {
        type = "text/plain; version=0.0.4; charset=utf-8";
        body = metricsText({figures_, http_, databaseReach(), readProcessFigures(),
                            QStringLiteral(TESSEL_VERSION), double(startMs_) / 1000});
    } else {
        type = "text/html; charset=utf-8";
        body = statusPage(
            {figures_, databaseReach(), plantdb::dialectLabel(options_.database.dialect),
             QStringLiteral(TESSEL_VERSION), startMs_, QDateTime::currentMSecsSinceEpoch()});
    }
    // Counted after the body is built, so a scrape does not include itself: the first GET of
    // /metrics shows no 200 of its own.
    ++http_.responses[int(status)];
    QHttpServerResponder responder = makeResponder(request, socket);
    respond(responder, status, type, body, status == Status::MethodNotAllowed ? "GET" : "");
    return true;
}

// Never called: handleRequest() answers every request.
void MonitoringServer::missingHandler(const QHttpServerRequest &, QTcpSocket *) {}

} // namespace apserver
