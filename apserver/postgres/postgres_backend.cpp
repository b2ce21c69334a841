/*
 * Turns the pool's callback interface into a blocking call by running a local event loop until the
 * outcome arrives.
 */
#include "apserver/postgres/postgres_backend.h"

#include "vpd/lookups.h"

#include <QEventLoop>

namespace apserver {

QueryOutcome PostgresBackend::run(const QString &sql, const QList<wire::Cell> &params,
                                  const std::atomic<bool> *) {
    // The station's own texts run as a session runs them.
    static const QStringList stationTexts = lookupTexts(QStringLiteral("postgresql"));
    QEventLoop loop;
    QueryOutcome answer;
    bool answered = false;
    QueryJob job{sql, params, stationTexts.contains(sql), std::make_shared<QueryInFlight>(),
                 [&](const QueryOutcome &outcome) {
                     answer = outcome;
                     answered = true;
                     loop.quit();
                 }};
    // The callback may run inside this call, when quit() has no running loop to end; answered then
    // skips exec(), which would wait for a quit() already spent.
    pool_.run(std::move(job));
    if (!answered)
        loop.exec();
    return answer;
}

} // namespace apserver
