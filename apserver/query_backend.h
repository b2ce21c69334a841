#pragma once
// One worker's link to the database: runs one request at a time, on the
// thread that created it (a QSqlDatabase connection belongs to its thread).

#include "wire/messages.h"

namespace apserver {

struct QueryOutcome {
    bool ok = false;
    wire::QueryResult result;
    QString error; // the database's own text when !ok
    // What the log keeps of a database's error instead of its text: kind and
    // code (logged_error.h). Empty for the server's own texts, logged whole.
    QString errorCode;
};

class QueryBackend {
  public:
    virtual ~QueryBackend() = default;
    // One read-only statement with its bound parameters; never throws.
    virtual QueryOutcome run(const QString &sql, const QList<wire::Cell> &params) = 0;
};

} // namespace apserver
