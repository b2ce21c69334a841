#pragma once
// A SQLite file the server cannot serve, said in one line that names the
// cause and the fix (permissions, WAL mode, a damaged or foreign file).

#include "apserver/requests/database_fault.h"
#include "db/database_spec.h"

namespace apserver {

// Checks the file once, on a connection of its own: SQLite opens an empty or
// foreign file without complaint, and damage shows only when a page is read.
// Empty when it can be served, else SQLite's text.
QString sqliteFileProblem(const plantdb::DatabaseSpec &spec);

// The fault behind SQLite's text for the file at path; checks the file itself
// for the usual causes.
DatabaseFault sqliteOpenFault(const QString &path, const QString &sqliteText);

} // namespace apserver
