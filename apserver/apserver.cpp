#include "apserver/apserver.h"

#include "apserver/request_log.h"
#include "apserver/session.h"
#include "apserver/socket_handle.h"

#include <QElapsedTimer>
#include <QPointer>

namespace apserver {

Apserver::Apserver(ServerOptions options, QObject *parent)
    : QObject(parent), options_(std::move(options)) {
    pool_ = std::make_unique<WorkerPool>(
        options_.workers,
        [this](int worker) {
            return makeQueryBackend(options_,
                                    QStringLiteral("tessel-apserver-worker-%1").arg(worker));
        },
        flushLog);
    connect(&listener_, &QTcpServer::newConnection, this, &Apserver::acceptConnections);
    logFlushTimer_.setInterval(200);
    connect(&logFlushTimer_, &QTimer::timeout, this, flushLog);
    logFlushTimer_.start();
}

Apserver::~Apserver() {
    pool_.reset();
    flushLog();
}

bool Apserver::listen(QString *error) {
    // Many stations may connect at once after a network outage.
    listener_.setListenBacklogSize(1024);
    if (listener_.listen(options_.listenAddress, options_.listenPort))
        return true;
    *error = QStringLiteral("Cannot listen on %1:%2: %3")
                 .arg(options_.listenAddress.toString())
                 .arg(options_.listenPort)
                 .arg(listener_.errorString());
    return false;
}

void Apserver::acceptConnections() {
    while (QTcpSocket *socket = listener_.nextPendingConnection()) {
        const quint64 id = nextSessionId_++;
        auto *session = new Session(id, socket, this, options_.maxFrame, options_.frameTimeoutMs,
                                    dialectName(options_.database.dialect));
        sessions_.insert(id, session);
        connect(session, &Session::closed, this, [this](quint64 closedId) {
            if (Session *s = sessions_.take(closedId))
                s->deleteLater();
        });
        // A connection may already be gone before its signals were connected.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            sessions_.remove(id);
            session->deleteLater();
        }
    }
}

void Apserver::runQuery(Session *session, const wire::QueryRequest &request,
                        std::shared_ptr<QueryInFlight> inFlight) {
    const quint64 id = session->id();
    RequestLogEntry entry{session->peer(), request.provider, request.params.value(0)};
    QElapsedTimer clock;
    clock.start();
    pool_->post([this, id, request, entry, clock, inFlight](QueryBackend &backend) mutable {
        const QueryOutcome outcome = backend.run(request.sql, request.params);
        entry.milliseconds = clock.elapsed();
        QByteArray frame;
        if (outcome.ok) {
            entry.rows = outcome.result.rows.size();
            frame = wire::encodeFrame(wire::toCbor(outcome.result));
        } else {
            entry.error = outcome.error;
            frame = wire::encodeFrame(wire::errorAnswer(outcome.error));
        }
        holdLogLine(entry);
        // Written from here when the socket takes it whole: the main thread is
        // not woken for it. Whatever does not fit goes through the session,
        // looked up on the main thread, as it may have gone meanwhile.
        qint64 sent = 0;
        if (inFlight->directSocket >= 0) {
            sent = sendWithoutWaiting(inFlight->directSocket, frame.constData(), frame.size());
            closeDuplicate(inFlight->directSocket);
            inFlight->directSocket = -1;
            if (sent == frame.size()) {
                const int state = inFlight->state.exchange(0, std::memory_order_acq_rel);
                if (state & QueryInFlight::InputWaiting) {
                    QMetaObject::invokeMethod(
                        this,
                        [this, id] {
                            if (Session *s = sessions_.value(id))
                                s->resumeReading();
                        },
                        Qt::QueuedConnection);
                }
                return;
            }
            // A broken link: the session hears of it from its socket.
            if (sent < 0)
                sent = 0;
        }
        QMetaObject::invokeMethod(
            this,
            [this, id, rest = frame.mid(sent)] {
                if (Session *s = sessions_.value(id))
                    s->finishQuery(rest);
            },
            Qt::QueuedConnection);
    });
}

} // namespace apserver
