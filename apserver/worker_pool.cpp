/*
 * Starts the threads in the constructor and lets each one loop in work(): make its own backend,
 * then take tasks from the front of the shared queue and run them on it. mutex_ guards tasks_ and
 * stopping_, and wake_ tells sleeping workers that either has changed. Tasks run with the mutex
 * released.
 */
#include "apserver/worker_pool.h"

namespace apserver {

WorkerPool::WorkerPool(int workers, BackendFactory makeBackend, std::function<void()> onIdle)
    : makeBackend_(std::move(makeBackend)), onIdle_(std::move(onIdle)) {
    for (int i = 0; i < workers; ++i) {
        threads_.emplace_back(QThread::create([this, i] { work(i); }));
        threads_.back()->setObjectName(QStringLiteral("worker-%1").arg(i));
        threads_.back()->start();
    }
}

WorkerPool::~WorkerPool() {
    {
        QMutexLocker lock(&mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.wakeAll();
    for (auto &thread : threads_)
        thread->wait();
}

void WorkerPool::post(Task task) {
    {
        QMutexLocker lock(&mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.wakeOne();
}

void WorkerPool::work(int worker) {
    const std::unique_ptr<QueryBackend> backend = makeBackend_(worker);
    for (;;) {
        Task task;
        {
            QMutexLocker lock(&mutex_);
            // onIdle_ runs unlocked, so a task may be posted meanwhile; the loop below looks again
            // before it sleeps.
            if (!stopping_ && tasks_.empty() && onIdle_) {
                lock.unlock();
                onIdle_();
                lock.relock();
            }
            while (!stopping_ && tasks_.empty())
                wake_.wait(&mutex_);
            if (stopping_)
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task(*backend);
    }
}

} // namespace apserver
