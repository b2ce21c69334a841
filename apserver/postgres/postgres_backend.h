#pragma once
// One PostgreSQL request at a time, waited for: the start-up probe's and the
// benchmark's way to the database. The server's sessions use PostgresPool
// directly, and never wait.

#include "apserver/postgres/postgres_pool.h"
#include "apserver/requests/query_backend.h"

namespace apserver {

class PostgresBackend : public QueryBackend {
  public:
    explicit PostgresBackend(const PostgresOptions &options) : pool_(options, 1) {}
    // Runs an event loop of its own until the answer is there.
    QueryOutcome run(const QString &sql, const QList<wire::Cell> &params,
                     const std::atomic<bool> *abandoned = nullptr) override;

  private:
    PostgresPool pool_;
};

} // namespace apserver
