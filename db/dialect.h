#pragma once
// The two SQL dialects the plant database comes in.

#include <QString>

namespace plantdb {

enum class Dialect { Sqlite, Postgresql };

// "sqlite" or "postgresql": the name the server's hello answer announces.
inline QString dialectLabel(Dialect d) {
    return d == Dialect::Sqlite ? QStringLiteral("sqlite") : QStringLiteral("postgresql");
}

} // namespace plantdb
