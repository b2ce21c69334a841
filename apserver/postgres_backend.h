#pragma once
// One PostgreSQL request at a time, waited for: the start-up probe's and the
// benchmark's way to the database. The server's sessions use PostgresPool,
// which never waits.

#include "apserver/postgres_connection.h"
#include "apserver/query_backend.h"

namespace apserver {

class PostgresBackend : public QueryBackend {
  public:
    explicit PostgresBackend(const PostgresSettings &settings) : connection_(settings) {}
    // Runs an event loop of its own until the answer is there.
    QueryOutcome run(const QString &sql, const QList<wire::Cell> &params,
                     const std::atomic<bool> *abandoned = nullptr) override;

  private:
    PostgresConnection connection_;
};

} // namespace apserver
