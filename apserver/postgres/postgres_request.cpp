#include "apserver/postgres/postgres_request.h"

#include "db/sql_text.h"

#include <algorithm>

namespace apserver {

QString PostgresOptions::noAnswerText() const {
    return QStringLiteral("The database did not answer within %1 ms; the statement was "
                          "cancelled and the connection dropped")
        .arg(statementTimeoutMs + GraceMs);
}

PostgresText::PostgresText(const QString &sql)
    : text(plantdb::positionalToNumbered(sql).toUtf8()),
      // The read-only transaction stops writes to tables, but not COPY to a
      // server file or other commands a privileged role may run.
      execute(plantdb::isQuery(sql)) {}

PostgresRequest::PostgresRequest(QueryJob query, const PostgresText &sql)
    : text(sql.text), execute(sql.execute), job(std::move(query)) {
    for (const wire::Cell &p : job.params) {
        values.push_back(p ? p->toUtf8() : QByteArray());
        nulls.push_back(!p);
    }
}

const PreparedStatements::Entry *PreparedStatements::find(const QByteArray &text) const {
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry &e) { return e.text == text; });
    return found == entries_.end() ? nullptr : &*found;
}

void PreparedStatements::setReady(const QByteArray &name) {
    for (Entry &e : entries_) {
        if (e.name == name)
            e.ready = true;
    }
}

bool PreparedStatements::forget(const QByteArray &name) {
    const auto kept = std::remove_if(entries_.begin(), entries_.end(),
                                     [&](const Entry &e) { return e.name == name; });
    const bool found = kept != entries_.end();
    entries_.erase(kept, entries_.end());
    return found;
}

} // namespace apserver
