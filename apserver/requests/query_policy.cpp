#include "apserver/requests/query_policy.h"

#include "vpd/lookups.h"

namespace apserver {

QueryPolicy::QueryPolicy(plantdb::Dialect dialect, bool allowOthers) : allowOthers_(allowOthers) {
    // The texts the station is built with: the same library, so they cannot drift.
    const QString label = plantdb::dialectLabel(dialect);
    if (lookupTexts(label).isEmpty())
        return;
    stationTexts_.insert(lookupSql(label, LookupPath::KeyPartLookup), LookupKind::KeyPart);
    stationTexts_.insert(lookupSql(label, LookupPath::StatusLookup), LookupKind::Status);
    stationTexts_.insert(lookupSql(label, LookupPath::AssemblyLookup), LookupKind::Assembly);
}

QString QueryPolicy::refusal(const QString &sql) const {
    // Exact: no trimming or case folding, so that a text the station never
    // sends cannot pass for one of its own.
    if (allowOthers_ || stationTexts_.contains(sql))
        return {};
    return QStringLiteral("Query refused: not one of the station's lookup queries");
}

} // namespace apserver
