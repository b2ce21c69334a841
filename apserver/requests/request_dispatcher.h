#pragma once
// A station's query on its way through the server: checked against the
// policy, queued behind its peer's running ones, run by the query runner,
// logged, and answered through the connection it came on. Everything here
// happens on the thread that owns the sessions.

#include "apserver/requests/query_policy.h"
#include "apserver/requests/query_runner.h"
#include "apserver/requests/request_figures.h"
#include "apserver/requests/request_line.h"
#include "wire/messages.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <deque>
#include <memory>

namespace apserver {

// What the dispatcher needs of the connection a request came on.
class RequestOrigin : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual QString peer() const = 0;
    // The peer's address without the port: what the per-peer limit counts.
    virtual QString peerHost() const = 0;
    // The answer's frame; reading resumes after it.
    virtual void answer(const QByteArray &frame) = 0;
};

class RequestDispatcher : public QObject {
    Q_OBJECT
  public:
    // peerWorkers: requests one peer address may have running at once; the
    // rest wait in order for that peer.
    RequestDispatcher(QueryRunner &runner, QueryPolicy policy, int peerWorkers,
                      QObject *parent = nullptr);

    // What the requests and the connections bringing them counted.
    RequestFigures &figures() { return figures_; }
    const RequestFigures &figures() const { return figures_; }

    // The answer comes through origin->answer(), later or within this call.
    std::shared_ptr<QueryInFlight> dispatch(RequestOrigin *origin,
                                            const wire::QueryRequest &request);

  private:
    struct Job {
        QPointer<RequestOrigin> origin;
        wire::QueryRequest request;
        RequestLogEntry entry;
        QString host;
        LookupKind kind;
        QElapsedTimer clock;
        std::shared_ptr<QueryInFlight> inFlight;
    };
    // Runs the job, or queues it behind its peer's running ones.
    void admit(Job job);
    void start(Job job);
    void finish(Job &job, const QueryOutcome &outcome, bool refused = false);
    // A job of this peer ended: its next waiting one runs.
    void release(const QString &host);

    QueryRunner &runner_;
    const QueryPolicy policy_;
    int peerWorkers_;
    struct PeerLoad {
        int running = 0;
        std::deque<Job> waiting;
    };
    QHash<QString, PeerLoad> peers_;
    RequestFigures figures_;
};

} // namespace apserver
