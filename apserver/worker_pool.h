#pragma once
// A fixed set of worker threads sharing one queue of tasks. Each thread owns
// one QueryBackend (so one database connection), made and destroyed on it.
// Any free worker takes the next task, so one slow query holds one worker only.

#include "apserver/query_backend.h"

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

    // onIdle runs on a worker that finds no task waiting, before it sleeps.
    WorkerPool(int workers, BackendFactory makeBackend, std::function<void()> onIdle = {});
    // Finishes the running tasks, drops the queued ones, joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    void post(Task task);

  private:
    void work(int worker);

    BackendFactory makeBackend_;
    std::function<void()> onIdle_;
    QMutex mutex_;
    QWaitCondition wake_;
    std::deque<Task> tasks_;
    // One idle worker at a time watches the queue for a moment before it
    // sleeps: a request that comes then costs no wake-up.
    int spinners_ = 0;
    std::atomic<quint64> posted_{0};
    bool stopping_ = false;
    std::vector<std::unique_ptr<QThread>> threads_;
};

} // namespace apserver
