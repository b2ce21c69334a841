#pragma once
// Why the served database could not be opened, in one line for the server's
// log that names the cause and the fix, and whether waiting can mend it. Each
// database's room says what its own faults are.

#include <QString>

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

} // namespace apserver
