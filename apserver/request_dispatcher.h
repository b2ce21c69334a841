#pragma once
// A station's query on its way through the server: run on the worker pool,
// logged, and answered, by the worker itself when the socket takes the answer
// whole, otherwise through the connection it came on.

#include "apserver/query_policy.h"
#include "apserver/worker_pool.h"
#include "wire/frame.h"
#include "wire/messages.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <atomic>
#include <deque>
#include <memory>

namespace apserver {

// What the dispatcher needs of the connection a request came on. Its calls
// come on the main thread, and only while the object lives.
class RequestOrigin : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual QString peer() const = 0;
    // The peer's address without the port: what the per-peer limit counts.
    virtual QString peerHost() const = 0;
    // The answer, or what the worker could not write of it; reading resumes after it.
    virtual void finishQuery(const QByteArray &unsent) = 0;
    // The worker wrote the whole answer: frames that came meanwhile are read.
    virtual void resumeReading() = 0;
};

// What a connection shares with the task running its query, which may
// outlive the connection.
class QueryInFlight {
  public:
    explicit QueryInFlight(qintptr directSocket) : directSocket_(directSocket) {}
    // True while the task runs; it is then asked to wake the connection
    // (resumeReading()) once the answer is out.
    bool wakeWhenAnswered();
    // The station went: its statement is cancelled, or never started.
    void abandon() { abandoned_.store(true); }

  private:
    friend class RequestDispatcher;
    enum : int { Running = 1, InputWaiting = 2 };
    // The task clears it once the answer is out.
    std::atomic<int> state_{Running};
    std::atomic<bool> abandoned_{false};
    // The worker writes the answer itself through this handle when it is
    // valid (nothing else was waiting to go out on the socket).
    qintptr directSocket_ = -1;
};

// Lives on the main thread and outlives the pool's tasks: their answers are
// posted to it. A request's steps, in order: dispatch() (main thread), then on
// a worker, or at once on the main thread's own backend when the pool has one
// and every idle worker sleeps, serve(): run, encode the answer and log it,
// deliver().
class RequestDispatcher : public QObject {
    Q_OBJECT
  public:
    // peerWorkers: requests one peer address may have running at once; the
    // rest wait in order for that peer.
    RequestDispatcher(WorkerPool &pool, QueryPolicy policy, int peerWorkers,
                      QObject *parent = nullptr);

    // directSocket: a duplicate handle the worker may write the answer to
    // and then closes, or -1 when answers must go through the origin.
    std::shared_ptr<QueryInFlight>
    dispatch(RequestOrigin *origin, const wire::QueryRequest &request, qintptr directSocket);

  private:
    struct Job;
    // False when the job was handed on to a worker and is not answered yet.
    bool serve(QueryBackend &backend, Job &job);
    void deliver(Job &job, const QByteArray &frame);
    // Posts the job, or queues it behind its peer's running ones.
    void admit(Job job);
    // A job of this peer ended: its next waiting one runs.
    void release(const QString &host);

    WorkerPool &pool_;
    const QueryPolicy policy_;
    int peerWorkers_;
    struct PeerLoad {
        int running = 0;
        std::deque<WorkerPool::Task> waiting;
    };
    QMutex peersMutex_;
    QHash<QString, PeerLoad> peers_;
};

} // namespace apserver
