#pragma once
// One worker's link to the database: runs one request at a time, on the
// thread that created it (a QSqlDatabase connection belongs to its thread).

#include "apserver/server_options.h"
#include "wire/messages.h"

#include <memory>

namespace apserver {

struct QueryOutcome {
    bool ok = false;
    wire::QueryResult result;
    QString error; // the database's own text when !ok
};

class QueryBackend {
  public:
    virtual ~QueryBackend() = default;
    // One read-only statement with its bound parameters; never throws.
    virtual QueryOutcome run(const QString &sql, const QList<wire::Cell> &params) = 0;
};

// connectionName must be unique in the process. Connects lazily, on the first run().
std::unique_ptr<QueryBackend> makeQueryBackend(const ServerOptions &options,
                                               const QString &connectionName);

// Start-up: --init-demo when asked, then one probe query, so that a wrong
// --db is reported at once instead of on the first station's request.
bool prepareDatabase(const ServerOptions &options, QString *error);

} // namespace apserver
