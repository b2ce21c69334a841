#pragma once
// The server only reads; a PostgreSQL role that may do more would let a
// station's query do more too (end other sessions, read server files, write
// the plant tables). Checked on every new connection.

#include "apserver/database_fault.h"

namespace apserver {

// False, with *fault naming what makes the role privileged, unless the plant
// accepts that (--accept-privileged-role): the server then logs a warning,
// once. False too when the check itself fails.
bool checkPostgresRole(PGconn *conn, bool acceptPrivileged, DatabaseFault *fault);

} // namespace apserver
