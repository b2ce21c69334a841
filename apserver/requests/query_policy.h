#pragma once
// Which SQL texts the provider runs: by default only the station's own
// lookups for the served dialect, compared exactly; with --allow-other-queries
// any read-only query.

#include "apserver/requests/request_figures.h"
#include "db/dialect.h"

#include <QHash>
#include <QString>

namespace apserver {

class QueryPolicy {
  public:
    QueryPolicy(plantdb::Dialect dialect, bool allowOthers);

    // Empty when the text may run; otherwise the error the station gets.
    QString refusal(const QString &sql) const;
    bool isStationText(const QString &sql) const { return stationTexts_.contains(sql); }
    // Which of the station's lookups the text is; Other for any other text.
    LookupKind kind(const QString &sql) const {
        return stationTexts_.value(sql, LookupKind::Other);
    }

  private:
    bool allowOthers_ = false;
    QHash<QString, LookupKind> stationTexts_;
};

} // namespace apserver
