#pragma once
// SQLite's statements run on worker threads, each with its own connection;
// the answer is posted back to the sessions' thread. When a request would
// have to wake a sleeping worker, one of the station's own texts runs at once
// on the sessions' thread instead, stopped short at 2 ms and waiting for no
// lock; what it does not finish goes to a worker in full.

#include "apserver/requests/query_runner.h"
#include "apserver/sqlite/worker_pool.h"
#include "db/database_spec.h"

#include <QObject>
#include <memory>

namespace apserver {

struct SqliteOptions {
    plantdb::DatabaseSpec spec;
    int statementTimeoutMs = 10000;
    qint64 maxAnswer = 0;
    int workers = 8;
};

class SqliteRunner : public QObject, public QueryRunner {
    Q_OBJECT
  public:
    explicit SqliteRunner(const SqliteOptions &options, QObject *parent = nullptr);
    ~SqliteRunner() override;
    void run(QueryJob job) override;

  private:
    void serve(QueryBackend &backend, QueryJob &job);
    std::unique_ptr<WorkerPool> pool_;
};

} // namespace apserver
