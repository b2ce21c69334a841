#pragma once
// The server only reads; a PostgreSQL role that may do more would let a
// station's query do more too (end other sessions, read server files, write
// the plant tables). Checked on every new connection.

struct pg_conn;
typedef struct pg_conn PGconn;

class QString;

namespace apserver {

// False, with *error naming what makes the role privileged, unless the plant
// accepts that (--accept-privileged-role): the server then logs a warning,
// once. False too when the check itself fails.
bool checkPostgresRole(PGconn *conn, bool acceptPrivileged, QString *error);

} // namespace apserver
