#include "db/database_spec.h"

#include <QDir>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QStringList>
#include <libpq-fe.h>
#include <memory>

namespace plantdb {

namespace {

struct OptionsDeleter {
    void operator()(PQconninfoOption *o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

bool isUrl(const QString &text) {
    return text.startsWith(QLatin1String("postgresql://")) ||
           text.startsWith(QLatin1String("postgres://"));
}

bool isKeyValue(const QString &text) {
    static const QRegularExpression firstPair(QStringLiteral("^\\s*[A-Za-z_]+\\s*="));
    return firstPair.match(text).hasMatch();
}

// The end of a URL's authority, where libpq ends it too: at the first '/'
// or '?' after "://".
qsizetype authorityEnd(const QString &text, qsizetype authority) {
    qsizetype end = authority;
    while (end < text.size() && text.at(end) != QLatin1Char('/') &&
           text.at(end) != QLatin1Char('?'))
        ++end;
    return end;
}

// The option names of a connection string: what stands before an '=' at the
// start of a key=value pair or of a URL's query parameter.
QStringList optionNames(const QString &text) {
    static const QRegularExpression urlKey(QStringLiteral("[?&]([^=&]+)="));
    static const QRegularExpression pairKey(QStringLiteral("(?:^|\\s)([^\\s=']+)\\s*="));
    QStringList names;
    auto it = (isUrl(text) ? urlKey : pairKey).globalMatch(text);
    while (it.hasNext())
        names << it.next().captured(1);
    return names;
}

// libpq's parse errors quote pieces of the text, which may hold the password:
// a quoted piece stays only when it is an option's name as written (a typo
// such as "sslmod" must show) or libpq's own keyword.
QString maskedParseError(const char *message, const QString &conninfo) {
    QStringList names = optionNames(conninfo);
    names << QStringLiteral("=");
    if (const Options defaults{PQconndefaults()}) {
        for (const PQconninfoOption *o = defaults.get(); o->keyword; ++o)
            names << QString::fromUtf8(o->keyword);
    }
    QString text = QString::fromUtf8(message).trimmed();
    static const QRegularExpression quoted(QStringLiteral("\"([^\"]*)\""));
    QString out;
    qsizetype last = 0;
    auto it = quoted.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        out += names.contains(m.captured(1)) ? m.captured(0) : QStringLiteral("\"***\"");
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

bool parsePostgres(const QString &text, DatabaseSpec *out, QString *error) {
    // libpq ends the password at the first '@' and takes the rest as the
    // host's name, which its connection errors then quote.
    if (isUrl(text)) {
        const qsizetype authority = text.indexOf(QLatin1String("://")) + 3;
        if (QStringView(text)
                .mid(authority, authorityEnd(text, authority) - authority)
                .count(QLatin1Char('@')) > 1) {
            *error = QStringLiteral("The PostgreSQL URL holds more than one '@' before the "
                                    "host: write an '@' of the password as %40");
            return false;
        }
    }
    char *message = nullptr;
    const Options options{PQconninfoParse(text.toUtf8().constData(), &message)};
    if (!options) {
        *error =
            QStringLiteral("Invalid PostgreSQL connection string: %1")
                .arg(message ? maskedParseError(message, text) : QStringLiteral("out of memory"));
        PQfreemem(message);
        return false;
    }
    bool namesDatabase = false;
    for (const PQconninfoOption *o = options.get(); o->keyword; ++o) {
        if (!o->val)
            continue;
        const QByteArray keyword(o->keyword);
        const QString value = QString::fromUtf8(o->val);
        if (keyword == "dbname" || keyword == "service")
            namesDatabase |= !value.isEmpty();
        // Checked here, as libpq only does when it connects: one per host.
        static const QRegularExpression ports(QStringLiteral("^\\d*(,\\d*)*$"));
        if (keyword == "port" && !ports.match(value).hasMatch()) {
            *error = QStringLiteral("Invalid PostgreSQL URL: Invalid port");
            return false;
        }
    }
    if (!namesDatabase) {
        *error = QStringLiteral("The PostgreSQL URL must name one database: "
                                "postgresql://user@host[:port]/dbname");
        return false;
    }
    out->dialect = Dialect::Postgresql;
    out->conninfo = text;
    return true;
}

// The span of the password's value in a URL: after "user:" up to the last '@'
// before the host (so a password with an unescaped '@' is hidden whole), and
// any password=… in the query.
void maskUrlPassword(QString &text) {
    const qsizetype authority = text.indexOf(QLatin1String("://")) + 3;
    const qsizetype end = authorityEnd(text, authority);
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'), end - 1);
    if (at >= authority) {
        const qsizetype colon = text.indexOf(QLatin1Char(':'), authority);
        if (colon >= 0 && colon < at)
            text.replace(colon + 1, at - colon - 1, QStringLiteral("***"));
    }
    const qsizetype query = text.indexOf(QLatin1Char('?'));
    if (query < 0)
        return;
    QStringList items = text.mid(query + 1).split(QLatin1Char('&'));
    for (QString &item : items) {
        if (item.section(QLatin1Char('='), 0, 0) == QLatin1String("password"))
            item = QStringLiteral("password=***");
    }
    text = text.left(query + 1) + items.join(QLatin1Char('&'));
}

// key=value pairs as libpq reads them: values plain up to a space, or in
// single quotes, with backslash escapes in both.
void maskKeyValuePassword(QString &text) {
    qsizetype n = text.size();
    qsizetype i = 0;
    auto skipSpaces = [&] {
        while (i < n && text.at(i).isSpace())
            ++i;
    };
    while (i < n) {
        skipSpaces();
        const qsizetype keyStart = i;
        while (i < n && text.at(i) != QLatin1Char('=') && !text.at(i).isSpace())
            ++i;
        const QString key = text.mid(keyStart, i - keyStart);
        skipSpaces();
        if (i < n && text.at(i) == QLatin1Char('='))
            ++i;
        skipSpaces();
        const qsizetype valueStart = i;
        if (i < n && text.at(i) == QLatin1Char('\'')) {
            ++i;
            while (i < n && text.at(i) != QLatin1Char('\''))
                i += text.at(i) == QLatin1Char('\\') ? 2 : 1;
            i = qMin(i + 1, n);
        } else {
            while (i < n && !text.at(i).isSpace())
                i += text.at(i) == QLatin1Char('\\') ? 2 : 1;
            i = qMin(i, n);
        }
        if (key == QLatin1String("password")) {
            text.replace(valueStart, i - valueStart, QStringLiteral("***"));
            i = valueStart + 3;
            n = text.size();
        }
    }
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
    if (isUrl(text) || isKeyValue(text))
        return parsePostgres(text, out, error);
    *error = QStringLiteral("--db must be sqlite:PATH or postgresql://user@host[:port]/dbname");
    return false;
}

QString DatabaseSpec::displayText() const {
    if (dialect == Dialect::Sqlite)
        return QStringLiteral("sqlite:") + path;
    QString text = conninfo;
    if (isUrl(text))
        maskUrlPassword(text);
    else
        maskKeyValuePassword(text);
    return text;
}

QList<QPair<QByteArray, QByteArray>>
DatabaseSpec::postgresSettings(const QString &applicationName) const {
    QList<QPair<QByteArray, QByteArray>> settings;
    const Options options{PQconninfoParse(conninfo.toUtf8().constData(), nullptr)};
    bool hasConnectTimeout = false;
    for (const PQconninfoOption *o = options.get(); o && o->keyword; ++o) {
        if (!o->val || qstrcmp(o->keyword, "application_name") == 0)
            continue;
        hasConnectTimeout |= qstrcmp(o->keyword, "connect_timeout") == 0;
        settings.append(qMakePair(QByteArray(o->keyword), QByteArray(o->val)));
    }
    if (!hasConnectTimeout)
        settings.append(qMakePair(QByteArray("connect_timeout"), QByteArray("10")));
    settings.append(qMakePair(QByteArray("application_name"), applicationName.toUtf8()));
    return settings;
}

bool applyPostgresSpec(QSqlDatabase &db, const DatabaseSpec &spec, const QString &applicationName,
                       QString *error) {
    QStringList options;
    for (const auto &[keyword, value] : spec.postgresSettings(applicationName)) {
        if (value.contains(';')) {
            *error = QStringLiteral("The PostgreSQL setting %1 holds a ';', which the Qt driver "
                                    "cannot pass on")
                         .arg(QString::fromUtf8(keyword));
            return false;
        }
        QString quoted = QString::fromUtf8(value);
        quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
            .replace(QLatin1Char('\''), QLatin1String("\\'"));
        options << QString::fromUtf8(keyword) + QStringLiteral("='") + quoted + QLatin1Char('\'');
    }
    db.setConnectOptions(options.join(QLatin1Char(';')));
    return true;
}

} // namespace plantdb
