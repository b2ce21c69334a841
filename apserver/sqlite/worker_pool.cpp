#include "apserver/sqlite/worker_pool.h"

#include <QElapsedTimer>

namespace apserver {

namespace {
constexpr qint64 SpinNanoseconds = 200 * 1000;
}

WorkerPool::WorkerPool(int workers, BackendFactory makeBackend, std::function<void()> onIdle,
                       CallerBackendFactory makeCallerBackend)
    : makeBackend_(std::move(makeBackend)), onIdle_(std::move(onIdle)),
      makeCallerBackend_(std::move(makeCallerBackend)), callerThread_(QThread::currentThread()) {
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
    // Closed on the thread that made it, as the workers close theirs.
    callerBackend_.reset();
}

bool WorkerPool::workerWouldBeWoken() {
    QMutexLocker lock(&mutex_);
    // A spinning worker takes the task without a wake-up; with every worker
    // busy the task waits in the queue for the first one done, also without.
    return spinners_ == 0 && sleepers_ > 0 && tasks_.empty() && !stopping_;
}

void WorkerPool::post(Task task) {
    // Only the thread that made the pool runs tasks itself: a worker posting
    // (a peer's next request) must not touch the caller's backend.
    if (makeCallerBackend_ && callerThread_ == QThread::currentThread() && workerWouldBeWoken()) {
        if (!callerBackend_)
            callerBackend_ = makeCallerBackend_();
        if (callerBackend_) {
            task(*callerBackend_);
            return;
        }
    }
    postToWorker(std::move(task));
}

void WorkerPool::postToWorker(Task task) {
    bool watched;
    {
        QMutexLocker lock(&mutex_);
        tasks_.push_back(std::move(task));
        watched = spinners_ > 0;
    }
    posted_.fetch_add(1, std::memory_order_release);
    if (!watched)
        wake_.wakeOne();
}

void WorkerPool::work(int worker) {
    const std::unique_ptr<QueryBackend> backend = makeBackend_(worker);
    for (;;) {
        Task task;
        {
            QMutexLocker lock(&mutex_);
            if (!stopping_ && tasks_.empty() && onIdle_) {
                lock.unlock();
                onIdle_();
                lock.relock();
            }
            if (!stopping_ && tasks_.empty() && spinners_ == 0) {
                ++spinners_;
                const quint64 seen = posted_.load(std::memory_order_acquire);
                lock.unlock();
                QElapsedTimer clock;
                clock.start();
                while (posted_.load(std::memory_order_acquire) == seen &&
                       clock.nsecsElapsed() < SpinNanoseconds)
                    QThread::yieldCurrentThread();
                lock.relock();
                --spinners_;
            }
            ++sleepers_;
            while (!stopping_ && tasks_.empty())
                wake_.wait(&mutex_);
            --sleepers_;
            if (stopping_)
                return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task(*backend);
    }
}

} // namespace apserver
