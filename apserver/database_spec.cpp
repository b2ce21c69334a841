#include "apserver/database_spec.h"

#include <QDir>
#include <QSqlDatabase>
#include <QUrl>
#include <QUrlQuery>

namespace apserver {

QString dialectName(Dialect d) {
    return d == Dialect::Sqlite ? QStringLiteral("sqlite") : QStringLiteral("postgresql");
}

namespace {

bool parsePostgresUrl(const QString &text, DatabaseSpec *out, QString *error) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        // QUrl's text quotes the whole source, password included: keep only its reason.
        *error = QStringLiteral("Invalid PostgreSQL URL: %1")
                     .arg(url.errorString().section(QLatin1Char(';'), 0, 0));
        return false;
    }
    out->dialect = Dialect::Postgresql;
    out->host = url.host();
    out->port = url.port(5432);
    out->user = url.userName(QUrl::FullyDecoded);
    out->password = url.password(QUrl::FullyDecoded);
    out->database = url.path(QUrl::FullyDecoded).mid(1);
    if (out->database.isEmpty() || out->database.contains(QLatin1Char('/'))) {
        *error = QStringLiteral("The PostgreSQL URL must name one database: "
                                "postgresql://user@host[:port]/dbname");
        return false;
    }
    // A dead host must not hold a worker for the system's default time-out.
    bool hasConnectTimeout = false;
    QStringList options;
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &[key, value] : items) {
        if (key.isEmpty() || key.contains(QLatin1Char(';')) || value.contains(QLatin1Char(';'))) {
            *error = QStringLiteral("Invalid option '%1' in the PostgreSQL URL").arg(key);
            return false;
        }
        if (key == QLatin1String("password")) {
            out->password = value;
            continue;
        }
        hasConnectTimeout |= key == QLatin1String("connect_timeout");
        options << key + QLatin1Char('=') + value;
    }
    if (!hasConnectTimeout)
        options << QStringLiteral("connect_timeout=10");
    options << QStringLiteral("application_name=tessel-apserver");
    out->connectOptions = options.join(QLatin1Char(';'));
    return true;
}

} // namespace

bool parseDatabaseSpec(const QString &text, DatabaseSpec *out, QString *error) {
    *out = DatabaseSpec();
    if (text.startsWith(QLatin1String("sqlite:"))) {
        out->dialect = Dialect::Sqlite;
        out->path = text.mid(7);
        if (out->path.isEmpty()) {
            *error = QStringLiteral("sqlite: needs the path of the database file");
            return false;
        }
        out->path = QDir::cleanPath(QDir::current().absoluteFilePath(out->path));
        return true;
    }
    if (text.startsWith(QLatin1String("postgresql://")) ||
        text.startsWith(QLatin1String("postgres://")))
        return parsePostgresUrl(text, out, error);
    *error = QStringLiteral("--db must be sqlite:PATH or postgresql://user@host[:port]/dbname");
    return false;
}

QString DatabaseSpec::displayText() const {
    if (dialect == Dialect::Sqlite)
        return QStringLiteral("sqlite:") + path;
    QUrl url;
    url.setScheme(QStringLiteral("postgresql"));
    url.setUserName(user);
    if (!password.isEmpty())
        url.setPassword(QStringLiteral("***"));
    url.setHost(host);
    if (port != 5432)
        url.setPort(port);
    url.setPath(QLatin1Char('/') + database);
    return url.toString();
}

void applyPostgresSpec(QSqlDatabase &db, const DatabaseSpec &spec) {
    db.setHostName(spec.host);
    db.setPort(spec.port);
    db.setUserName(spec.user);
    db.setPassword(spec.password);
    db.setDatabaseName(spec.database);
    db.setConnectOptions(spec.connectOptions);
}

} // namespace apserver
