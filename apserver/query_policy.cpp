#include "apserver/query_policy.h"

#include "vpd/lookups.h"

namespace apserver {

QueryPolicy::QueryPolicy(const ServerOptions &options) : allowOthers_(options.allowOtherQueries) {
    // The texts the station is built with: the same library, so they cannot drift.
    for (const QString &text : lookupTexts(plantdb::dialectLabel(options.database.dialect)))
        stationTexts_.insert(text);
}

QString QueryPolicy::refusal(const QString &sql) const {
    // Exact: no trimming or case folding, so that a text the station never
    // sends cannot pass for one of its own.
    if (allowOthers_ || stationTexts_.contains(sql))
        return {};
    return QStringLiteral("Query refused: not one of the station's lookup queries");
}

} // namespace apserver
