#include "apserver/requests/query_policy.h"

#include "vpd/lookups.h"

namespace apserver {

QueryPolicy::QueryPolicy(plantdb::Dialect dialect, bool allowOthers) : allowOthers_(allowOthers) {
    // The texts the station is built with: the same library, so they cannot drift.
    for (const QString &text : lookupTexts(plantdb::dialectLabel(dialect)))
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
