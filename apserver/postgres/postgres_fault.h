#pragma once
// Why a PostgreSQL connect failed, in one line that names the cause and the
// fix (a wrong password, pg_hba.conf, the password file, ...), and whether
// waiting can mend it.

#include "apserver/requests/database_fault.h"
#include "db/database_spec.h"

struct pg_conn;
typedef struct pg_conn PGconn;

namespace apserver {

// conn is the failed connection (or null), read before it is closed.
// timedOut: the server's own wait ran out.
DatabaseFault postgresConnectFault(PGconn *conn, const plantdb::DatabaseSpec &spec, bool timedOut);

// libpq checks the values of its options (sslmode=requir) only when it
// connects: this asks it without reaching the database. Empty when they are
// valid, else libpq's text.
QString libpqOptionsError(const plantdb::DatabaseSpec &spec);

} // namespace apserver
