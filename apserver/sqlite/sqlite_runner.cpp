#include "apserver/sqlite/sqlite_runner.h"

#include "apserver/service/server_log.h"
#include "apserver/sqlite/sqlite_backend.h"

#include <QThread>

namespace apserver {

namespace {
// The longest a statement may hold the sessions' thread.
constexpr int SessionThreadStatementMs = 2;
} // namespace

SqliteRunner::SqliteRunner(const SqliteOptions &options, QObject *parent) : QObject(parent) {
    pool_ = std::make_unique<WorkerPool>(
        options.workers,
        [options](int worker) -> std::unique_ptr<QueryBackend> {
            return std::make_unique<SqliteBackend>(
                options.spec, options.statementTimeoutMs, options.maxAnswer,
                QStringLiteral("tessel-apserver-worker-%1").arg(worker));
        },
        flushLog,
        [options]() -> std::unique_ptr<QueryBackend> {
            return std::make_unique<SqliteBackend>(options.spec, SessionThreadStatementMs,
                                                   options.maxAnswer,
                                                   QStringLiteral("tessel-apserver-main"), 0);
        });
}

// Joined first: their tasks post to this object.
SqliteRunner::~SqliteRunner() {
    pool_.reset();
}

void SqliteRunner::run(QueryJob job) {
    WorkerPool::Task task = [this, job](QueryBackend &backend) mutable { serve(backend, job); };
    // Another text may cost anything to prepare, which no deadline stops:
    // never on the sessions' thread.
    if (job.stationText)
        pool_->post(std::move(task));
    else
        pool_->postToWorker(std::move(task));
}

void SqliteRunner::serve(QueryBackend &backend, QueryJob &job) {
    const QueryOutcome outcome = job.inFlight->abandoned()
                                     ? stationWent()
                                     : backend.run(job.sql, job.params, job.inFlight->flag());
    if (!outcome.ok && pool_->isCallerBackend(backend)) {
        pool_->postToWorker([this, job](QueryBackend &worker) mutable { serve(worker, job); });
        return;
    }
    if (QThread::currentThread() == thread()) {
        job.done(outcome);
        return;
    }
    QMetaObject::invokeMethod(
        this, [done = std::move(job.done), outcome] { done(outcome); }, Qt::QueuedConnection);
}

} // namespace apserver
