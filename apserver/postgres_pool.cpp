#include "apserver/postgres_pool.h"

#include <algorithm>

namespace apserver {

PostgresPool::PostgresPool(const PostgresSettings &settings, int size, QObject *parent)
    : QObject(parent), settings_(settings), size_(std::max(1, size)) {}

PostgresPool::~PostgresPool() = default;

void PostgresPool::run(QueryJob job) {
    auto text = texts_.constFind(job.sql);
    if (text == texts_.constEnd()) {
        if (texts_.size() >= 64)
            texts_.clear();
        text = texts_.insert(job.sql, PostgresText(job.sql));
    }
    auto request = std::make_unique<PostgresRequest>(std::move(job), *text);
    PostgresRequest *waiting = request.get();
    // A request whose station goes while it waits is answered then and there.
    waiting->job.inFlight->setOnAbandon([this, waiting] {
        const auto found =
            std::find_if(waiting_.begin(), waiting_.end(),
                         [waiting](const auto &request) { return request.get() == waiting; });
        if (found == waiting_.end())
            return;
        const std::unique_ptr<PostgresRequest> request = std::move(*found);
        waiting_.erase(found);
        QueryOutcome outcome;
        outcome.error = QStringLiteral("Statement cancelled: the station went");
        request->job.done(outcome);
    });
    waiting_.push_back(std::move(request));
    startWaiting();
}

void PostgresPool::startWaiting() {
    while (!waiting_.empty()) {
        PostgresConnection *connection = freeConnection();
        if (!connection)
            return;
        std::unique_ptr<PostgresRequest> request = std::move(waiting_.front());
        waiting_.pop_front();
        connection->run(std::move(request));
    }
}

PostgresConnection *PostgresPool::freeConnection() {
    PostgresConnection *closed = nullptr;
    for (const auto &connection : connections_) {
        if (connection->busy())
            continue;
        if (connection->state() == PostgresConnection::State::Idle)
            return connection.get();
        closed = connection.get();
    }
    if (closed || int(connections_.size()) >= size_)
        return closed;
    connections_.push_back(std::make_unique<PostgresConnection>(settings_));
    connect(connections_.back().get(), &PostgresConnection::freed, this,
            &PostgresPool::startWaiting);
    return connections_.back().get();
}

} // namespace apserver
