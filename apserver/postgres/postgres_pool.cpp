#include "apserver/postgres/postgres_pool.h"

#include <algorithm>

namespace apserver {

PostgresPool::PostgresPool(const PostgresOptions &options, int size, QObject *parent)
    : QObject(parent), options_(options), size_(std::max(1, size)) {}

PostgresPool::~PostgresPool() {
    for (const auto &request : waiting_)
        request->job.inFlight->setOnAbandon(nullptr);
}

void PostgresPool::run(QueryJob job) {
    auto text = texts_.constFind(job.sql);
    if (text == texts_.constEnd()) {
        if (texts_.size() >= 64)
            texts_.clear();
        text = texts_.insert(job.sql, PostgresText(job.sql));
    }
    wait(std::make_unique<PostgresRequest>(std::move(job), *text), false);
    startWaiting();
}

void PostgresPool::wait(std::unique_ptr<PostgresRequest> request, bool first) {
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
        request->job.done(stationWent());
    });
    if (first)
        waiting_.push_front(std::move(request));
    else
        waiting_.push_back(std::move(request));
}

void PostgresPool::startWaiting() {
    while (!waiting_.empty()) {
        PostgresConnection *connection = connectionFor(*waiting_.front());
        if (!connection)
            return;
        std::unique_ptr<PostgresRequest> request = std::move(waiting_.front());
        waiting_.pop_front();
        if (request->job.inFlight->abandoned()) {
            request->job.inFlight->setOnAbandon(nullptr);
            request->job.done(stationWent());
            continue;
        }
        connection->run(std::move(request));
    }
}

PostgresConnection *PostgresPool::connectionFor(const PostgresRequest &request) {
    PostgresConnection *closed = nullptr;
    PostgresConnection *shortest = nullptr;
    for (const auto &connection : connections_) {
        if (connection->idleFor(request))
            return connection.get();
        if (connection->closed())
            closed = connection.get();
        else if (connection->takesBehind(request) &&
                 (!shortest || connection->held() < shortest->held()))
            shortest = connection.get();
    }
    if (closed)
        return closed;
    if (int(connections_.size()) < size_) {
        // Requests its dropped connection hands back go first, in their order.
        auto sendAgain = [this](std::vector<std::unique_ptr<PostgresRequest>> requests) {
            for (auto request = requests.rbegin(); request != requests.rend(); ++request)
                wait(std::move(*request), true);
        };
        connections_.push_back(std::make_unique<PostgresConnection>(options_, sendAgain));
        connect(connections_.back().get(), &PostgresConnection::freed, this,
                &PostgresPool::startWaiting);
        return connections_.back().get();
    }
    return shortest;
}

} // namespace apserver
