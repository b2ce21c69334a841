#pragma once
// The --db text of every tool: which database, and how to reach it.

#include "db/dialect.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class QSqlDatabase;

namespace plantdb {

struct DatabaseSpec {
    Dialect dialect = Dialect::Sqlite;
    QString path; // SQLite: the database file, absolute
    // PostgreSQL: the libpq connection string as written, a URL
    // (postgresql://…) or key=value pairs; passed to libpq unchanged.
    QString conninfo;

    // For messages and logs: the text as written, the password replaced by "***".
    QString displayText() const;

    // What a PostgreSQL connection is opened with: the conninfo's settings,
    // connect_timeout=10 unless it names one (a dead host must not hold a
    // connection for the system's default time-out) and application_name.
    QList<QPair<QByteArray, QByteArray>> postgresSettings(const QString &applicationName) const;
};

// Parses "sqlite:PATH", "postgresql://…" or "key=value …" (libpq's forms).
// Returns false with *error filled (never holding the password) otherwise.
bool parseDatabaseSpec(const QString &text, DatabaseSpec *out, QString *error);

// Points a QPSQL connection at the spec's PostgreSQL database. False with
// *error when QPSQL cannot carry a setting (its options split at ';').
bool applyPostgresSpec(QSqlDatabase &db, const DatabaseSpec &spec, const QString &applicationName,
                       QString *error);

} // namespace plantdb
