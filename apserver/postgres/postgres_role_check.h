#pragma once
// The server only reads; a PostgreSQL role that may do more would let a
// station's query do more too (end other sessions, read server files, write
// the plant tables). Checked on every new connection.

#include "apserver/requests/database_fault.h"

struct pg_result;
typedef struct pg_result PGresult;

namespace apserver {

// One row: the role, then what it may do beyond reading.
extern const char *const PostgresRoleQuery;

// Reads the role query's result: false, with *fault naming what makes the
// role privileged, unless the plant accepts that (--accept-privileged-role):
// the server then logs a warning, once. False too when the check itself failed.
bool judgePostgresRole(const PGresult *result, bool acceptPrivileged, DatabaseFault *fault);

} // namespace apserver
