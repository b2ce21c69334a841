#pragma once
// The PostgreSQL connections of the server, on the thread that owns the
// sessions: as many as --workers, opened when first needed. A request takes
// an open idle connection (its statements are prepared there already), else
// a closed one; a station's lookup then goes behind those of the open
// connection that holds the fewest, up to PostgresConnection::MaxRequests;
// else it waits in order for room.

#include "apserver/postgres/postgres_connection.h"

#include <QHash>
#include <QObject>
#include <deque>
#include <memory>
#include <vector>

namespace apserver {

class PostgresPool : public QObject, public QueryRunner {
    Q_OBJECT
  public:
    PostgresPool(const PostgresOptions &options, int size, QObject *parent = nullptr);
    ~PostgresPool() override;
    void run(QueryJob job) override;

  private:
    // Queues a request: last, or first for one a dropped connection handed back.
    void wait(std::unique_ptr<PostgresRequest> request, bool first);
    void startWaiting();
    PostgresConnection *connectionFor(const PostgresRequest &request);

    PostgresOptions options_;
    int size_;
    std::vector<std::unique_ptr<PostgresConnection>> connections_;
    std::deque<std::unique_ptr<PostgresRequest>> waiting_;
    // Stations send the same few texts: each is converted once.
    QHash<QString, PostgresText> texts_;
};

} // namespace apserver
