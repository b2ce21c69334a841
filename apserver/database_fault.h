#pragma once
// Why the served database could not be opened, in one line for the server's
// log that names the cause and the fix, and whether waiting can mend it.

#include "db/database_spec.h"

#include <QString>

struct pg_conn;
typedef struct pg_conn PGconn;

namespace apserver {

struct DatabaseFault {
    enum class Kind {
        // Nothing answered, or the database cannot take the server now
        // (down, starting, too many connections): it may pass.
        Unreachable,
        // The database refused the server's settings (login, password,
        // database name, connection option, a privileged role): it stays so
        // until an administrator changes them.
        Misconfigured,
        // Connected, then the set-up failed (the role check's query).
        Failed,
    };
    Kind kind = Kind::Unreachable;
    QString detail; // one line, no password
};

// A PostgreSQL connect that failed; conn is the failed connection (or null),
// read before it is closed. timedOut: the server's own wait ran out.
DatabaseFault postgresConnectFault(PGconn *conn, const plantdb::DatabaseSpec &spec, bool timedOut);

// libpq checks the values of its options (sslmode=requir) only when it
// connects: this asks it without reaching the database. Empty when they are
// valid, else libpq's text.
QString postgresOptionsError(const plantdb::DatabaseSpec &spec);

// A SQLite file the server cannot serve, with SQLite's own text; checks the
// file itself for the usual causes (permissions, WAL mode).
DatabaseFault sqliteOpenFault(const QString &path, const QString &sqliteText);

} // namespace apserver
