#pragma once
// A station's query on its way through the server: run on the worker pool,
// logged, and answered, by the worker itself when the socket takes the answer
// whole, otherwise through the connection it came on.

#include "apserver/query_policy.h"
#include "apserver/worker_pool.h"
#include "wire/frame.h"
#include "wire/messages.h"

#include <QObject>
#include <atomic>
#include <memory>

namespace apserver {

// What the dispatcher needs of the connection a request came on. Its calls
// come on the main thread, and only while the object lives.
class RequestOrigin : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual QString peer() const = 0;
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

  private:
    friend class RequestDispatcher;
    enum : int { Running = 1, InputWaiting = 2 };
    // The task clears it once the answer is out.
    std::atomic<int> state_{Running};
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
    RequestDispatcher(WorkerPool &pool, QueryPolicy policy, QObject *parent = nullptr);

    // directSocket: a duplicate handle the worker may write the answer to
    // and then closes, or -1 when answers must go through the origin.
    std::shared_ptr<QueryInFlight>
    dispatch(RequestOrigin *origin, const wire::QueryRequest &request, qintptr directSocket);

  private:
    struct Job;
    void serve(QueryBackend &backend, Job &job);
    void deliver(Job &job, const QByteArray &frame);

    WorkerPool &pool_;
    const QueryPolicy policy_;
};

} // namespace apserver
