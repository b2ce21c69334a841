#include "apserver/postgres_backend.h"

#include <QEventLoop>

namespace apserver {

QueryOutcome PostgresBackend::run(const QString &sql, const QList<wire::Cell> &params,
                                  const std::atomic<bool> *) {
    QEventLoop loop;
    QueryOutcome answer;
    bool answered = false;
    QueryJob job{sql, params, false, std::make_shared<QueryInFlight>(),
                 [&](const QueryOutcome &outcome) {
                     answer = outcome;
                     answered = true;
                     loop.quit();
                 }};
    connection_.run(std::make_unique<PostgresRequest>(std::move(job), PostgresText(sql)));
    if (!answered)
        loop.exec();
    return answer;
}

} // namespace apserver
