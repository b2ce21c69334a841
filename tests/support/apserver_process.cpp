/*
 * Runs the real server as a child process for the tests and builds the SQLite and PostgreSQL
 * databases it serves. A create function returns a database spec, the constructor keeps it, and
 * start() passes it on as --db, for PostgreSQL usually under a reader role made on the spot. The
 * server's log file is the link back: start() finds the port in it, and logShows() polls the same
 * text. The PostgreSQL set-up takes its administrator URL from TESSEL_TEST_PG, and its short-lived
 * connections go through withConnection().
 */
#include "tests/support/apserver_process.h"

#include "db/plant_db.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QUrl>
#include <QUuid>

namespace {

// The server is given a role of its own on the test PostgreSQL server, with
// the read rights --help recommends, as a plant runs it; the tests keep the
// administrator's URL for their fixtures and faults. Not with
// --accept-privileged-role: those tests want the privileged role itself.
QString withReaderRole(const QString &dbSpec, const QStringList &args) {
    QUrl url(dbSpec);
    const QUrl admin(qEnvironmentVariable("TESSEL_TEST_PG"));
    // Only a spec that names the test server and its administrator is changed. A URL without a
    // port counts as port 5432, so one that leaves it out and one that spells it out still match.
    // A sqlite: spec leaves here by its scheme.
    if (args.contains(QStringLiteral("--accept-privileged-role")) || admin.isEmpty() ||
        url.scheme() != QLatin1String("postgresql") || url.host() != admin.host() ||
        url.port(5432) != admin.port(5432) || url.userName() != admin.userName())
        return dbSpec;
    const QString database = url.path().mid(1);
    // Roles belong to the whole PostgreSQL server, not to one database, so the name carries the
    // database's: tessel_test_ab gets tessel_test_ab_reader, and tests side by side don't share a
    // role.
    const QString reader = database + QStringLiteral("_reader");
    bool granted = true;
    const bool opened = asPostgresAdmin(
        [&](QSqlDatabase &db) {
            QSqlQuery q(db);
            // The role comes first because the grants name it. Each start() on the same database
            // runs this list again, so a role that already exists must not count as an error.
            for (const QString &sql :
                 {QStringLiteral("DO $$ BEGIN CREATE ROLE %1 LOGIN; "
                                 "EXCEPTION WHEN duplicate_object THEN NULL; END $$"),
                  QStringLiteral("GRANT USAGE ON SCHEMA public, zovek TO %1"),
                  QStringLiteral("GRANT SELECT ON g_sn_keyparts, g_sn_status, sys_part, "
                                 "vpd_sas_alloc TO %1"),
                  QStringLiteral(
                      "GRANT EXECUTE ON FUNCTION zovek.get_vpd_sasmac(text, text) TO %1")}) {
                if (granted && !q.exec(sql.arg(reader))) {
                    qWarning("reader role for %s: %s", qPrintable(database),
                             qPrintable(q.lastError().text()));
                    granted = false;
                }
            }
        },
        database);
    // A failure here does not stop the test: the server then runs with the caller's own spec, and
    // the warning is the only sign of it.
    if (!opened || !granted)
        return dbSpec;
    url.setUserName(reader);
    return url.toString();
}

} // namespace

ApserverProcess::ApserverProcess(QString dbSpec, QStringList extraArgs)
    : dbSpec_(std::move(dbSpec)), extraArgs_(std::move(extraArgs)) {}

ApserverProcess::~ApserverProcess() {
    stop();
}

bool ApserverProcess::start() {
    const QString program = qEnvironmentVariable("TESSEL_APSERVER");
    if (program.isEmpty()) {
        qWarning("TESSEL_APSERVER is not set");
        return false;
    }
    // port_ is 0 until a start has succeeded, and port 0 lets the system pick a free one. Later
    // starts ask for the port found then, so clients can reconnect to the same address.
    QStringList args{QStringLiteral("--db"), withReaderRole(dbSpec_, extraArgs_),
                     QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port_)};
    args += extraArgs_;
    process_.setProgram(program);
    process_.setArguments(args);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardOutputFile(QProcess::nullDevice());
    // A file, not a pipe: a test busy on its sockets reads no pipe, and a full
    // one would stall the server on its next log line.
    process_.setStandardErrorFile(logDir_.filePath(QStringLiteral("apserver.log")),
                                  QIODevice::Append);
    // Only this run's output counts: after a restart the log still holds the
    // previous run's "listening on" line. Measured before the start, since a
    // fast server may have written its line by the time start() returns.
    const qsizetype runStart = logBytes().size();
    process_.start();
    if (!process_.waitForStarted(10000)) {
        qWarning("tessel-apserver did not start: %s", qPrintable(process_.errorString()));
        return false;
    }

    static const QRegularExpression listening(
        QStringLiteral("tessel-apserver: listening on [^\\s]+:(\\d+)"));
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired()) {
        // This is the pause between two looks at the log, and it ends early when the server exits.
        process_.waitForFinished(50);
        const auto match = listening.match(QString::fromUtf8(logBytes().mid(runStart)));
        if (match.hasMatch()) {
            port_ = quint16(match.captured(1).toUInt());
            return true;
        }
        // Checked after the log was read, so a server that has exited ends the wait at once
        // instead of using up the 30 seconds.
        if (process_.state() == QProcess::NotRunning)
            break;
    }
    qWarning("tessel-apserver did not start listening:\n%s", qPrintable(log()));
    // Ends a server that runs but never reported its port; for one that has already exited this
    // does nothing.
    stop();
    return false;
}

void ApserverProcess::stop() {
    // Makes a second stop() harmless, such as the destructor's after a test has stopped the server
    // itself. port_ is kept for the next start().
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

// Holds the text of all runs of this object, since a restart appends to the same file.
QString ApserverProcess::log() {
    return QString::fromUtf8(logBytes());
}

QByteArray ApserverProcess::logBytes() {
    QFile file(logDir_.filePath(QStringLiteral("apserver.log")));
    // Before the first start there is no file; the empty result makes start() measure from 0.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ProgramRun runApserver(const QStringList &args) {
    QProcess process;
    process.start(qEnvironmentVariable("TESSEL_APSERVER"), args);
    ProgramRun run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("<still running after 30 s>");
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    // QProcess gathers both streams while it waits, so long output cannot block the child and is
    // still there to read after its exit.
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

namespace {

QString uniqueConnectionName() {
    // Qt keeps connections in one table by name, and adding a name twice replaces the earlier
    // connection. The atomic counter gives tessel-test-0, tessel-test-1 and so on, also across
    // threads.
    static QAtomicInt counter;
    return QStringLiteral("tessel-test-%1").arg(counter.fetchAndAddRelaxed(1));
}

// Runs fn on a fresh connection that is closed and removed afterwards.
template <typename Fn> void withConnection(const QString &driver, Fn fn) {
    const QString name = uniqueConnectionName();
    {
        // The inner block destroys this handle before removeDatabase() runs; Qt warns that the
        // connection is still in use when a handle outlives it. For the same reason fn must not
        // keep a copy of db or a query on it.
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
        fn(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void configureFromUrl(QSqlDatabase &db, const QUrl &url) {
    db.setHostName(url.host());
    db.setPort(url.port(5432));
    db.setUserName(url.userName());
    db.setPassword(url.password());
    // The path starts with a slash that is not part of the name: /plant becomes plant.
    db.setDatabaseName(url.path().mid(1));
}

void check(bool ok, const QString &what, const QSqlError &error) {
    // qFatal ends the whole test program, so code after a check() can rely on the step having
    // worked.
    if (!ok)
        qFatal("%s: %s", qPrintable(what), qPrintable(error.text()));
}

} // namespace

QString createSqliteDatabase(const QString &path, const QString &fixtureSql,
                             const QString &schemaSql) {
    // SQLite would open a leftover file with its old tables, and the schema is meant for an empty
    // database.
    QFile::remove(path);
    withConnection(QStringLiteral("QSQLITE"), [&](QSqlDatabase &db) {
        db.setDatabaseName(path);
        check(db.open(), QStringLiteral("open ") + path, db.lastError());
        plantdb::runScript(db, schemaSql.isEmpty() ? plantdb::schemaSql(plantdb::Dialect::Sqlite)
                                                   : schemaSql);
        plantdb::runScript(db, fixtureSql);
    });
    return QStringLiteral("sqlite:") + path;
}

QSqlDatabase openPostgres(const QString &url, const QString &connection) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
    configureFromUrl(db, QUrl(url));
    check(db.open(), connection, db.lastError());
    // The returned handle shares the connection registered under this name, so the caller must let
    // go of its handles before removing it.
    return db;
}

bool asPostgresAdmin(const std::function<void(QSqlDatabase &)> &fn, const QString &database) {
    bool opened = false;
    withConnection(QStringLiteral("QPSQL"), [&](QSqlDatabase &db) {
        QUrl admin(qEnvironmentVariable("TESSEL_TEST_PG"));
        // A PostgreSQL session is tied to one database, and grants on schemas and tables act in
        // that one. withReaderRole() therefore names the database to be served.
        if (!database.isEmpty())
            admin.setPath(QLatin1Char('/') + database);
        configureFromUrl(db, admin);
        opened = db.open();
        if (opened)
            fn(db);
        else
            qWarning("admin connection: %s", qPrintable(db.lastError().text()));
    });
    return opened;
}

int advisoryLockWaiters(const QSqlDatabase &db) {
    QSqlQuery q(db);
    q.exec(QStringLiteral("SELECT count(*) FROM pg_locks l JOIN pg_database d ON "
                          "d.oid = l.database WHERE d.datname = current_database() "
                          "AND l.locktype = 'advisory' AND NOT l.granted"));
    // Locks already held are not counted: one holder with two sessions queued behind it gives 2.
    return q.next() ? q.value(0).toInt() : -1;
}

bool postgresConfigured() {
    return !qEnvironmentVariableIsEmpty("TESSEL_TEST_PG");
}

QString createPostgresDatabase(const QString &fixtureSql, const QString &schemaSql) {
    if (!postgresConfigured())
        return QString();
    const QUrl admin(qEnvironmentVariable("TESSEL_TEST_PG"));
    // Twelve characters of prefix and 16 hex digits make 28, or 35 with the _reader ending, within
    // PostgreSQL's limit of 63 bytes. Lower-case letters, digits and underscores need no quoting
    // in the statements that insert the name.
    const QString name =
        QStringLiteral("tessel_test_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(16));

    withConnection(QStringLiteral("QPSQL"), [&](QSqlDatabase &db) {
        configureFromUrl(db, admin);
        check(db.open(), QStringLiteral("connect to the test server"), db.lastError());
        QSqlQuery create(db);
        check(create.exec(QStringLiteral("CREATE DATABASE ") + name),
              QStringLiteral("create database"), create.lastError());
    });

    // Only the path changes, so the returned URL still carries the administrator's user name,
    // which withReaderRole() looks for.
    QUrl url = admin;
    url.setPath(QLatin1Char('/') + name);
    withConnection(QStringLiteral("QPSQL"), [&](QSqlDatabase &db) {
        configureFromUrl(db, url);
        check(db.open(), QStringLiteral("connect to ") + name, db.lastError());
        plantdb::runScript(
            db, schemaSql.isEmpty() ? plantdb::schemaSql(plantdb::Dialect::Postgresql) : schemaSql);
        plantdb::runScript(db, fixtureSql);
    });
    // The test server is thrown away with its data folder at the end of the
    // run, so the databases need no dropping.
    return url.toString();
}

bool logShows(ApserverProcess &server, const QRegularExpression &line) {
    QDeadlineTimer deadline(10000);
    // The whole log is searched, so a line from before a restart also matches. The text is read at
    // least once before the deadline counts.
    while (!line.match(server.log()).hasMatch()) {
        if (deadline.hasExpired())
            return false;
        // qWait keeps the event loop running, so the test's own sockets go on working meanwhile.
        QTest::qWait(20);
    }
    return true;
}
