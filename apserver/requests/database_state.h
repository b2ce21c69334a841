#pragma once
// Whether the served database could be opened lately. The backends report
// here; the log and the service's status hear of each change once, and a
// station is told only that the database is not reachable, never the
// server's settings (its address, role or files).

#include "apserver/requests/database_fault.h"
#include "apserver/requests/query_backend.h"

#include <QDateTime>
#include <functional>
#include <optional>

namespace apserver {

struct DatabaseStateChange {
    bool reachable = true;
    QString logLine; // "tessel-apserver: database unreachable: ..."
    QString status;  // for "systemctl status"; empty once reachable
};

// Called on each change, on the thread that noticed it. Without a listener
// nothing is written (the --check run prints its own line).
void onDatabaseStateChange(std::function<void(const DatabaseStateChange &)> listener);

// A backend that could not open its database: records the fault and answers
// the request with the station's text; the log line gets the fault's kind.
QueryOutcome unopenedDatabase(const DatabaseFault &fault);
// A backend that opened its database.
void databaseOpened();

// The fault recorded since the database was last opened, if any.
std::optional<DatabaseFault> currentDatabaseFault();
// "database unreachable since ..." for the service status; empty when none.
QString databaseStatus();

// Whether the database could be opened lately, and since when; a null time
// when it never changed (reachable since the start).
struct DatabaseReach {
    bool reachable = true;
    QDateTime since;
};
DatabaseReach databaseReach();

} // namespace apserver
