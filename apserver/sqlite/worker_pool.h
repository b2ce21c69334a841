#pragma once
// A fixed set of worker threads sharing one queue of tasks. Each thread owns
// one QueryBackend (so one database connection), made and destroyed on it.
// Any free worker takes the next task, so one slow query holds one worker only.
// Optionally the posting thread has a backend of its own too: a task that
// would have to wake a sleeping worker runs on it at once, sparing the request
// the hop between threads.

#include "apserver/requests/query_backend.h"

#include <QMutex>
#include <QThread>
#include <QWaitCondition>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace apserver {

class WorkerPool {
  public:
    using Task = std::function<void(QueryBackend &)>;
    using BackendFactory = std::function<std::unique_ptr<QueryBackend>(int worker)>;
    using CallerBackendFactory = std::function<std::unique_ptr<QueryBackend>()>;

    // onIdle runs on a worker that finds no task waiting, before it sleeps.
    // makeCallerBackend, when given, makes the posting thread's backend there
    // on first use; it must give one whose statements stop short (the caller
    // serves everyone else meanwhile) or none.
    WorkerPool(int workers, BackendFactory makeBackend, std::function<void()> onIdle = {},
               CallerBackendFactory makeCallerBackend = {});
    // Finishes the running tasks, drops the queued ones, joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // On a worker; or at once on the caller's backend, when the only way to
    // a worker is to wake one.
    void post(Task task);
    // On a worker in any case: for a task the caller's backend gave up on.
    void postToWorker(Task task);
    bool isCallerBackend(const QueryBackend &backend) const {
        return &backend == callerBackend_.get();
    }

  private:
    void work(int worker);
    bool workerWouldBeWoken();

    BackendFactory makeBackend_;
    std::function<void()> onIdle_;
    QMutex mutex_;
    QWaitCondition wake_;
    std::deque<Task> tasks_;
    // One idle worker at a time watches the queue for a moment before it
    // sleeps: a request that comes then costs no wake-up.
    int spinners_ = 0;
    int sleepers_ = 0;
    std::atomic<quint64> posted_{0};
    bool stopping_ = false;
    std::vector<std::unique_ptr<QThread>> threads_;
    CallerBackendFactory makeCallerBackend_;
    std::unique_ptr<QueryBackend> callerBackend_;
    QThread *callerThread_;
};

} // namespace apserver
