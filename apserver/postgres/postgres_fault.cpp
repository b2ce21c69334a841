#include "apserver/postgres/postgres_fault.h"

#include "apserver/service/file_access.h"
#include "apserver/service/server_log.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <libpq-fe.h>
#include <memory>
#include <vector>

namespace apserver {

namespace {

using Kind = DatabaseFault::Kind;

// The server's SQLSTATEs in libpq's verbose text ("FATAL:  28P01: ..."): the
// severity word is translated, the code never is, and every code holds a
// digit, which no severity word does.
QStringList serverCodes(const QString &message) {
    static const QRegularExpression code(
        QStringLiteral(":\\s+((?=[0-9A-Z]*[0-9])[0-9A-Z]{5}):\\s"));
    QStringList codes;
    auto it = code.globalMatch(message);
    while (it.hasNext())
        codes << it.next().captured(1);
    return codes;
}

// Verbose texts end each server error with its source position
// ("LOCATION:  auth_failed, auth.c:334"), of no use to an administrator.
QString withoutSourcePositions(const QString &message) {
    static const QRegularExpression position(QStringLiteral("^\\S+:\\s+\\S+, \\S+\\.c:\\d+$"));
    QStringList lines = message.split(QLatin1Char('\n'));
    lines.removeIf([](const QString &line) { return position.match(line.trimmed()).hasMatch(); });
    return lines.join(QLatin1Char('\n'));
}

// What to do about a server's refusal; empty when waiting may mend it.
QString fixForCode(const QString &code) {
    if (code == QLatin1String("28P01"))
        return QStringLiteral("the password is wrong: correct it in the password file "
                              "(PGPASSFILE) or the role's (ALTER ROLE ... PASSWORD)");
    if (code == QLatin1String("28000"))
        return QStringLiteral("the database does not let this role in from here: check the role "
                              "in --db, and pg_hba.conf on the database server");
    if (code == QLatin1String("3D000"))
        return QStringLiteral("no database of that name: check the database name in --db");
    if (code == QLatin1String("42501"))
        return QStringLiteral("the role may not connect to that database: GRANT CONNECT ON "
                              "DATABASE ... TO the role");
    return {};
}

QString connectionOption(PGconn *conn, const char *keyword) {
    const std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption *)> options(PQconninfo(conn),
                                                                                  PQconninfoFree);
    for (const PQconninfoOption *o = options.get(); o && o->keyword; ++o) {
        if (qstrcmp(o->keyword, keyword) == 0)
            return QString::fromLocal8Bit(o->val);
    }
    return {};
}

// One field of a password file line against a value: "*" matches any, "\"
// escapes ":" and "\".
bool passwordFileLineMatches(const QString &line, const QStringList &wanted) {
    QStringList fields{QString()};
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('\\') && i + 1 < line.size())
            fields.last() += line.at(++i);
        else if (c == QLatin1Char(':') && fields.size() < 5)
            fields << QString();
        else
            fields.last() += c;
    }
    if (fields.size() < 5)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (fields.at(i) != QLatin1String("*") && fields.at(i) != wanted.at(i))
            return false;
    }
    return true;
}

// libpq says only "fe_sendauth: no password supplied", whether the password
// file is missing, unreadable, ignored for its mode, or lacks the line (a
// mistyped database name, for one): find out which.
QString missingPasswordCause(PGconn *conn) {
    const QString path = connectionOption(conn, "passfile");
    if (path.isEmpty())
        return QStringLiteral("no password file is set: name one in PGPASSFILE");
    const QString user = processUserName();
    const int error = fileReadError(path);
    switch (error) {
    case 0:
        break;
    case ENOENT:
        return QStringLiteral("the password file %1 does not exist: create it (mode 0600, owner "
                              "%2) or set PGPASSFILE to the right one")
            .arg(path, user);
    case EACCES:
        return QStringLiteral("the password file %1 cannot be read by user %2 (permission "
                              "denied): chown %2 %1; chmod 0600 %1")
            .arg(path, user);
    default:
        return QStringLiteral("the password file %1 cannot be read: %2")
            .arg(path, QString::fromLocal8Bit(std::strerror(error)));
    }
#ifndef Q_OS_WIN
    if (QFileInfo(path).permissions() &
        (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther))
        return QStringLiteral("the password file %1 may be read by others, so libpq ignores it: "
                              "chmod 0600 %1")
            .arg(path);
#endif
    // libpq looks a Unix socket's entry up as localhost.
    QString host = QString::fromLocal8Bit(PQhost(conn));
    if (host.isEmpty() || host.startsWith(QLatin1Char('/')))
        host = QStringLiteral("localhost");
    QString port = QString::fromLocal8Bit(PQport(conn));
    if (port.isEmpty())
        port = QStringLiteral("5432");
    const QStringList wanted{host, port, QString::fromLocal8Bit(PQdb(conn)),
                             QString::fromLocal8Bit(PQuser(conn))};
    QFile file(path);
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!file.atEnd()) {
            const QString line = QString::fromLocal8Bit(file.readLine()).trimmed();
            if (!line.startsWith(QLatin1Char('#')) && passwordFileLineMatches(line, wanted))
                return QStringLiteral("the password file %1 has a line for %2 with no password")
                    .arg(path, wanted.join(QLatin1Char(':')));
        }
    }
    return QStringLiteral("the password file %1 has no line for %2 (host:port:database:user): "
                          "check the database and role names in --db, and the file")
        .arg(path, wanted.join(QLatin1Char(':')));
}

} // namespace

DatabaseFault postgresConnectFault(PGconn *conn, const plantdb::DatabaseSpec &spec, bool timedOut) {
    DatabaseFault fault;
    const QString where = QStringLiteral("Cannot connect to %1: ").arg(spec.displayText());
    if (!conn) {
        fault.detail = where + QStringLiteral("out of memory");
        return fault;
    }
    const QString message = QString::fromUtf8(PQerrorMessage(conn));
    if (timedOut) {
        fault.detail = where + QStringLiteral("no answer in time (a host that is down, or a "
                                              "firewall that drops the connection)");
        if (!message.trimmed().isEmpty())
            fault.detail += QStringLiteral("; ") + oneLine(withoutSourcePositions(message));
        return fault;
    }
    fault.detail = where + oneLine(withoutSourcePositions(message));
    if (PQconnectionNeedsPassword(conn)) {
        fault.kind = Kind::Misconfigured;
        fault.detail += QStringLiteral("; ") + missingPasswordCause(conn);
        return fault;
    }
    for (const QString &code : serverCodes(message)) {
        if (const QString fix = fixForCode(code); !fix.isEmpty()) {
            fault.kind = Kind::Misconfigured;
            fault.detail += QStringLiteral("; ") + fix;
            return fault;
        }
    }
    // libpq's own refusal carries no code, only its text (untranslated where
    // the service runs without a locale); a translated one stays "may pass".
    if (message.contains(QLatin1String("does not support SSL, but SSL was required"))) {
        fault.kind = Kind::Misconfigured;
        fault.detail += QStringLiteral("; the database server has SSL off: turn it on there "
                                       "(ssl = on, with a certificate), or leave sslmode=require "
                                       "out of --db for a connection that stays on this machine");
    }
    return fault;
}

QString libpqOptionsError(const plantdb::DatabaseSpec &spec) {
    const auto settings = spec.postgresSettings(QStringLiteral("tessel-apserver"));
    std::vector<const char *> keywords, values;
    for (const auto &[keyword, value] : settings) {
        keywords.push_back(keyword.constData());
        values.push_back(value.constData());
    }
    // With a password given libpq leaves the password file alone, and warns
    // of its mode only once, on the real connect.
    keywords.push_back("password");
    values.push_back("-");
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // A connect that is only started checks every value first; one that
    // failed at once may still be an unknown host or a missing socket, which
    // PQping tells apart ("no attempt": the parameters are wrong).
    PGconn *conn = PQconnectStartParams(keywords.data(), values.data(), 0);
    const bool failedAtOnce = !conn || PQstatus(conn) == CONNECTION_BAD;
    const QString message = conn ? QString::fromUtf8(PQerrorMessage(conn)) : QString();
    PQfinish(conn);
    if (!failedAtOnce || PQpingParams(keywords.data(), values.data(), 0) != PQPING_NO_ATTEMPT)
        return {};
    return oneLine(message);
}

} // namespace apserver
