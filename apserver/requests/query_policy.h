#pragma once
// Which SQL texts the provider runs: by default only the station's own
// lookups for the served dialect, compared exactly; with --allow-other-queries
// any read-only query.

#include "db/dialect.h"

#include <QSet>
#include <QString>

namespace apserver {

class QueryPolicy {
  public:
    QueryPolicy(plantdb::Dialect dialect, bool allowOthers);

    // Empty when the text may run; otherwise the error the station gets.
    QString refusal(const QString &sql) const;
    bool isStationText(const QString &sql) const { return stationTexts_.contains(sql); }

  private:
    bool allowOthers_ = false;
    QSet<QString> stationTexts_;
};

} // namespace apserver
