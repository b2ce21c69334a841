#pragma once
// Where a request's statement runs: SQLite's worker threads, or PostgreSQL's
// connections on the event loop. Either way the answer comes back on the
// thread that owns the sessions.

#include "apserver/requests/query_backend.h"

#include <atomic>
#include <functional>
#include <memory>

namespace apserver {

// What a connection shares with the statement running for it.
class QueryInFlight {
  public:
    // The station went: its statement is cancelled, or never started. On the
    // sessions' thread.
    void abandon() {
        abandoned_.store(true);
        if (auto hook = std::exchange(onAbandon_, nullptr))
            hook();
    }
    bool abandoned() const { return abandoned_.load(); }
    // Read by a worker's statement, which stops once it is set.
    const std::atomic<bool> *flag() const { return &abandoned_; }
    // Run by abandon(), for a statement that must be cancelled actively;
    // cleared when the statement ends. On the sessions' thread.
    void setOnAbandon(std::function<void()> hook) { onAbandon_ = std::move(hook); }

  private:
    std::atomic<bool> abandoned_{false};
    std::function<void()> onAbandon_;
};

struct QueryJob {
    QString sql;
    QList<wire::Cell> params;
    // One of the station's own texts: small, and cheap to prepare.
    bool stationText = false;
    std::shared_ptr<QueryInFlight> inFlight;
    // Called once, on the sessions' thread; within run() itself when the
    // statement ran there.
    std::function<void(const QueryOutcome &)> done;
};

class QueryRunner {
  public:
    virtual ~QueryRunner() = default;
    virtual void run(QueryJob job) = 0;
};

} // namespace apserver
