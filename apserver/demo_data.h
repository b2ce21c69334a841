#pragma once
// --init-demo: the demo tables and data, written before the server serves.

#include "db/database_spec.h"

#include <QString>

namespace apserver {

// Through a writable connection of its own: the served ones are read-only. A
// database that holds the plant tables already is left as it is. False, with
// *error, when the data could not be written.
bool createDemo(const plantdb::DatabaseSpec &spec, QString *error);

} // namespace apserver
