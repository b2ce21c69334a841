#pragma once
// The --db argument: which database the server reads and how to reach it.

#include <QString>

class QSqlDatabase;

namespace apserver {

enum class Dialect { Sqlite, Postgresql };

// The name the hello answer announces: "sqlite" or "postgresql".
QString dialectName(Dialect d);

struct DatabaseSpec {
    Dialect dialect = Dialect::Sqlite;
    QString path; // SQLite file

    // PostgreSQL
    QString host; // empty: libpq's default (local socket)
    int port = 5432;
    QString user;
    QString password; // empty: libpq finds it (PGPASSWORD, ~/.pgpass)
    QString database;
    QString connectOptions; // QPSQL form: "key=value;key=value"

    // For messages and logs: the password replaced by "***".
    QString displayText() const;
};

// Parses "sqlite:PATH" or "postgresql://user[:password]@host[:port]/dbname[?key=value&...]".
// Returns false with *error filled when the text is neither.
bool parseDatabaseSpec(const QString &text, DatabaseSpec *out, QString *error);

// Points a QPSQL connection at the PostgreSQL database the spec names.
void applyPostgresSpec(QSqlDatabase &db, const DatabaseSpec &spec);

} // namespace apserver
