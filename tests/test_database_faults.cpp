// tessel-apserver against the mistakes a plant's IT makes on purpose or not:
// a wrong password, a database that does not exist, a mistyped option, a
// stopped server, an unreadable or WAL-mode SQLite file. Each gives its
// documented exit code and one line that names the cause, both at start and
// with --check; a station is told only that the database is not reachable.
// The server runs as the service would, as an unprivileged user (root runs it
// as nobody, so that file permissions bind).

#include "tests/support/apserver_process.h"
#include "tests/support/wire_client.h"
#include "vpd/lookups.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>
#include <QtTest>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Set as the reader role's password, written into the password files, and searched for in the
// server's output by the tests that check nothing leaks. It has to stay a string that no ordinary
// message contains.
const QString Secret = QStringLiteral("Reader-Pw-7");

// Decides both who owns the test files and whether the server is started through setpriv. The two
// must agree, or the permission rows would test the wrong user. The effective id is asked because
// file access goes by it.
bool runningAsRoot() {
#ifdef Q_OS_WIN
    return false;
#else
    return geteuid() == 0;
#endif
}

// The user the server runs as here: nobody under root, else the test's own.
QString serviceUser() {
#ifdef Q_OS_WIN
    return qEnvironmentVariable("USERNAME");
#else
    // getpwnam and getpwuid return a pointer to storage that a later call may overwrite, so the
    // name is copied out at once. An unknown user gives an empty name.
    const passwd *user = runningAsRoot() ? getpwnam("nobody") : getpwuid(geteuid());
    return user ? QString::fromLocal8Bit(user->pw_name) : QString();
#endif
}

// Hands a file or folder to the service user, with the given mode.
void giveToService(const QString &path, int mode) {
#ifndef Q_OS_WIN
    // Only root can give a file away. Otherwise the test's own user is the service user and
    // already owns the file, so the mode alone matters.
    if (runningAsRoot()) {
        const passwd *nobody = getpwnam("nobody");
        // A failing QVERIFY marks the test as failed but returns from this helper only; the caller
        // carries on.
        QVERIFY(nobody &&
                ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) == 0);
    }
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
#else
    Q_UNUSED(path);
    Q_UNUSED(mode);
#endif
}

// Leaves the owner as it is, unlike giveToService. Under root the file therefore stays root's, and
// the bits for others decide what nobody may do with it.
void setMode(const QString &path, int mode) {
#ifndef Q_OS_WIN
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
#endif
}

// One statement on a SQLite file of the test's own, created when missing.
void runOnSqliteFile(const QString &path, const QString &sql) {
    const QString name = QStringLiteral("faults-sqlite");
    {
        // The inner block destroys the query and the handle before removeDatabase runs; Qt warns
        // of a connection still in use otherwise. Removing it frees the fixed name for the next
        // call.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        QSqlQuery query(db);
        QVERIFY2(db.open() && query.exec(sql), qPrintable(path));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// Listens on a port the system picks and returns its number. The QTcpServer closes as the function
// ends, so a later connection to that port is refused as by a stopped server.
quint16 closedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// The server's process as its unit would run it: the unprivileged user, an
// environment of its own (the password file in PGPASSFILE, no ~/.pgpass).
void prepareAsService(QProcess &process, const QString &home, const QString &passwordFile,
                      QStringList &args) {
    // Starts empty rather than from the system environment, so a PGPASSWORD or PGHOST of the
    // person running the tests cannot change the result.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), home);
    // An empty name leaves PGPASSFILE unset. That differs from naming a file that does not exist,
    // which has a row of its own.
    if (!passwordFile.isEmpty())
        env.insert(QStringLiteral("PGPASSFILE"), passwordFile);
    process.setProcessEnvironment(env);
    QString program = qEnvironmentVariable("TESSEL_APSERVER");
    if (runningAsRoot()) {
        // The caller's list is rewritten in place: "--check --db=x" becomes "--reuid=nobody
        // --regid=nogroup --clear-groups -- <program> --check --db=x". The "--" keeps setpriv from
        // reading the server's options as its own, and clearing the groups drops access that
        // root's groups would still give. setpriv then turns into the program, so the exit code
        // seen is the server's.
        args = QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                           QStringLiteral("--clear-groups"), QStringLiteral("--"), program} +
               args;
        program = QStringLiteral("setpriv");
    }
    process.setProgram(program);
    process.setArguments(args);
}

// What one finished run left behind. An exitCode of -1 means it did not finish in time and -2 that
// it crashed; no test expects either, so both fail the comparison.
struct ServiceRun {
    int exitCode = -1;
    QString out;
    QStringList errLines;
};

// Runs the server to its end, so it suits only calls where the server is expected to exit by
// itself. args is taken by value because prepareAsService may put the setpriv options in front.
ServiceRun runAsService(QStringList args, const QString &home, const QString &passwordFile) {
    QProcess process;
    prepareAsService(process, home, passwordFile, args);
    process.start();
    ServiceRun run;
    if (!process.waitForFinished(60000)) {
        // After kill the process is waited for, so that the QProcess is not destroyed while its
        // child still runs.
        process.kill();
        process.waitForFinished();
        run.errLines << QStringLiteral("<still running after 60 s>");
        return run;
    }
    // exitCode() means something only after a normal exit, so a crash gets a value of its own.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    // Empty parts are dropped, so the newline that ends the output does not count as one more line
    // in the size checks.
    run.errLines = QString::fromUtf8(process.readAllStandardError())
                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run;
}

// Runs sql on the test PostgreSQL server as its administrator, in database.
bool adminExec(const QString &database, const QString &sql, QString *error = nullptr) {
    // Host, port and user come from the URL; the database comes from the caller, because some
    // statements must run in the plant's database and others in "postgres". No password is set, as
    // the test server trusts its administrator.
    const QUrl admin(qEnvironmentVariable("TESSEL_TEST_PG"));
    const QString name = QStringLiteral("faults-admin");
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(admin.host());
        db.setPort(admin.port(5432));
        db.setUserName(admin.userName());
        db.setDatabaseName(database);
        QSqlQuery q(db);
        ok = db.open() && q.exec(sql);
        // isOpen() tells which step failed: a connection that never opened has its reason in db, a
        // refused statement has it in the query.
        if (!ok && error)
            *error = db.isOpen() ? q.lastError().text() : db.lastError().text();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Returns the first column of the first row, run in the database the admin URL names. A failed
// login, a failed statement and an empty result all give an empty string, so callers must notice
// that themselves.
QString adminValue(const QString &sql) {
    const QUrl admin(qEnvironmentVariable("TESSEL_TEST_PG"));
    const QString name = QStringLiteral("faults-admin-value");
    QString value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(admin.host());
        db.setPort(admin.port(5432));
        db.setUserName(admin.userName());
        // The URL's path is "/name"; mid(1) drops the slash.
        db.setDatabaseName(admin.path().mid(1));
        QSqlQuery q(db);
        if (db.open() && q.exec(sql) && q.next())
            value = q.value(0).toString();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return value;
}

} // namespace

// Runs the real server as a child process and judges it by exit code, output and the answers a
// station gets. initTestCase prepares the folder and the reader role once, and the tests share
// them through the members, so a test that alters the role's password must put it back. Rows with
// a fault are run twice, with --check and as a start, while the serving tests keep a server
// running and query it over the wire.
class TestDatabaseFaults : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanupTestCase();
    void startAndCheckSayWhy_data();
    void startAndCheckSayWhy();
    void stoppedDatabaseIsServedAndOnlyCheckFails();
    void loginRefusedWhileServingIsLoggedNotSent();
    void optionNamesShowPasswordsDoNot_data();
    void optionNamesShowPasswordsDoNot();
    void logLinesCarryTheirPriorityUnderTheJournal();

  private:
    // The plant's reader role as the package's role.sql makes it, with a
    // password the test PostgreSQL server asks for; empty without PostgreSQL.
    void setUpReaderRole();
    QString readerUrl(const QString &database) const;
    QString passwordFile(const QString &name, const QString &line, int mode);

    // Holds every file the tests make and removes them when the object is destroyed, which needs
    // the permissions that cleanupTestCase restores.
    QTemporaryDir dir_;
    QString home_;
    QString plant_; // database name
    QString reader_;
    // Stays 0 without PostgreSQL, so the code that uses it first returns or skips when no server
    // is configured.
    quint16 pgPort_ = 0;
};

void TestDatabaseFaults::initTestCase() {
    QVERIFY(dir_.isValid());
    // The service user must reach every file the tests give it.
    setMode(dir_.path(), 0755);
    home_ = dir_.filePath(QStringLiteral("home"));
    QVERIFY(QDir().mkpath(home_));
    // Without a configured server the SQLite tests still run. If a check inside setUpReaderRole
    // fails, initTestCase counts as failed and Qt Test runs none of the tests.
    if (postgresConfigured())
        setUpReaderRole();
}

// startAndCheckSayWhy_data leaves the sqlite folder at 0555, and an ordinary user cannot delete
// entries from such a folder. The result of chmod is ignored because the folder is missing when
// that test was not selected.
void TestDatabaseFaults::cleanupTestCase() {
    // The read-only folder, emptied with the rest.
#ifndef Q_OS_WIN
    ::chmod(QFile::encodeName(dir_.filePath(QStringLiteral("sqlite"))).constData(), 0755);
#endif
}

// Works in a fixed order: create the database, run role.sql for a renamed role, set its password,
// then make the server ask for it. The ALTER ROLE needs the role that the script made.
void TestDatabaseFaults::setUpReaderRole() {
    const QUrl plant(createPostgresDatabase(QString()));
    plant_ = plant.path().mid(1);
    pgPort_ = quint16(plant.port(5432));
    // PostgreSQL roles belong to the whole server, not to one database, so a fixed name would
    // clash between runs. Twelve hex digits of a random UUID keep them apart.
    reader_ = QStringLiteral("reader_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
    QFile roleSql(qEnvironmentVariable("TESSEL_SOURCE_DIR") +
                  QStringLiteral("/packaging/sql/role.sql"));
    QVERIFY(roleSql.open(QIODevice::ReadOnly));
    // The file as the guide runs it (psql -f), for a role of this test's own.
    const QString script =
        QString::fromUtf8(roleSql.readAll()).replace(QStringLiteral("tessel_reader"), reader_);
    QUrl url(qEnvironmentVariable("TESSEL_TEST_PG"));
    url.setPath(QLatin1Char('/') + plant_);
    QProcess psql;
    // -X skips the user's psqlrc, and ON_ERROR_STOP makes psql exit with an error at the first
    // failing statement; without it the exit code would be 0 even if the role was never made.
    psql.start(QStringLiteral("psql"),
               {QStringLiteral("-qX"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                QStringLiteral("-d"), url.toString(), QStringLiteral("-f"), QStringLiteral("-")});
    QVERIFY2(psql.waitForStarted(), "psql is needed to run the package's role.sql");
    psql.write(script.toUtf8());
    // Closing the channel is the end of input for "-f -". Without it psql would wait for more, and
    // waitForFinished would run into its time limit.
    psql.closeWriteChannel();
    QVERIFY(psql.waitForFinished(60000));
    QVERIFY2(psql.exitCode() == 0, psql.readAllStandardError().constData());
    QString error;
    QVERIFY(adminExec(plant_, QStringLiteral("ALTER ROLE %1 PASSWORD '%2'").arg(reader_, Secret),
                      &error));
    // The test server trusts every login: this role must give its password,
    // as at a plant.
    const QString hbaFile = adminValue(QStringLiteral("SHOW hba_file"));
    // The file is opened directly, so the PostgreSQL server must run on this machine and the test
    // must be allowed to write its settings.
    QFile hba(hbaFile);
    QVERIFY2(hba.open(QIODevice::ReadOnly), qPrintable(hbaFile));
    // The old rules are read completely before the file is opened again with Truncate, which
    // empties it.
    const QByteArray rules = hba.readAll();
    hba.close();
    QVERIFY(hba.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // PostgreSQL uses the first line that matches a connection, so the new rule goes in front:
    // behind a "trust" line for all users it would never be reached. It names this role alone, and
    // other logins go on to the old rules.
    hba.write(QStringLiteral("host all %1 127.0.0.1/32 scram-sha-256\n").arg(reader_).toUtf8() +
              rules);
    hba.close();
    // The running server reads the rules again on this call; the close before it made sure they
    // are on disk.
    QVERIFY(adminExec(QStringLiteral("postgres"), QStringLiteral("SELECT pg_reload_conf()")));
}

QString TestDatabaseFaults::readerUrl(const QString &database) const {
    return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3")
        .arg(reader_)
        .arg(pgPort_)
        .arg(database);
}

// Writes one line in libpq's form host:port:database:user:password and hands the file to the
// service user. Returns its path, or an empty string if it cannot be written, which runAsService
// would treat as no password file.
QString TestDatabaseFaults::passwordFile(const QString &name, const QString &line, int mode) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(line.toUtf8() + '\n');
    file.close();
    giveToService(path, mode);
    return path;
}

// db is the value for --db, passfile the PGPASSFILE or empty for none, and text a part of the
// message that must appear. The files made here are shared by the rows and must outlive this
// function.
void TestDatabaseFaults::startAndCheckSayWhy_data() {
    QTest::addColumn<QString>("db");
    QTest::addColumn<QString>("passfile");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("text");

    // SQLite files, in a folder the service may read but not write.
    const QString folder = dir_.filePath(QStringLiteral("sqlite"));
    // The folder stays writable while the fixtures are made, since SQLite creates its files in it.
    // It is closed only after the last one.
    QDir().mkpath(folder);
    const QString good = folder + QStringLiteral("/plant.sqlite");
    createSqliteDatabase(good, QString());
    setMode(good, 0644);
    const QString locked = folder + QStringLiteral("/locked.sqlite");
    createSqliteDatabase(locked, QString());
    // Under root the file is root's, so 0600 already shuts nobody out. Otherwise the service user
    // is the owner, and only mode 0 refuses it.
    setMode(locked, runningAsRoot() ? 0600 : 0);
    const QString wal = folder + QStringLiteral("/wal.sqlite");
    createSqliteDatabase(wal, QString());
    // The WAL setting is stored in the database file and outlasts this connection. Closing the
    // last connection removes the side files, so a later reader has to create them again, which
    // the read-only folder prevents.
    runOnSqliteFile(wal, QStringLiteral("PRAGMA journal_mode=WAL"));
    setMode(wal, 0644);
    const QString foreign = folder + QStringLiteral("/foreign.sqlite");
    // A sound SQLite file without the plant's tables: opening it works, and the fault shows only
    // when a table is looked for.
    runOnSqliteFile(foreign, QStringLiteral("CREATE TABLE invoices (id integer)"));
    setMode(foreign, 0644);
    setMode(folder, 0555);
    const QString user = serviceUser();

    // clang-format off
    QTest::newRow("sqlite: served")
        << "sqlite:" + good << QString() << 0 << "check passed: sqlite:" + good;
    // The missing file gives 1, while the SQLite faults that need someone to change a file or
    // setting give 78. A start exits with it too, unlike the start against a stopped PostgreSQL
    // server.
    QTest::newRow("sqlite: not there yet")
        << "sqlite:" + folder + "/missing.sqlite" << QString() << 1
        << "SQLite database file " + folder + "/missing.sqlite not found";
    QTest::newRow("sqlite: unreadable for the service")
        << "sqlite:" + locked << QString() << 78
        << "SQLite database file " + locked + " cannot be read by user " + user + " (permission denied";
    QTest::newRow("sqlite: WAL mode in a read-only folder")
        << "sqlite:" + wal << QString() << 78
        << "SQLite database file " + wal + " is in WAL mode, which needs a writable folder beside it: "
           "as the file's owner run sqlite3 " + wal + " 'PRAGMA journal_mode=DELETE'";
    QTest::newRow("sqlite: not a plant database")
        << "sqlite:" + foreign << QString() << 78
        << "SQLite database file " + foreign + " cannot be served: no such table: G_SN_KEYPARTS";
    // clang-format on

    if (!postgresConfigured())
        return;
    const QString port = QString::number(pgPort_);
    const QString rightLine =
        QStringLiteral("127.0.0.1:%1:%2:%3:%4").arg(port, plant_, reader_, Secret);
    const QString right = passwordFile(QStringLiteral("right.pgpass"), rightLine, 0600);
    const QString wrong =
        passwordFile(QStringLiteral("wrong.pgpass"),
                     QStringLiteral("127.0.0.1:%1:%2:%3:not-it").arg(port, plant_, reader_), 0600);
    // The line is right but the mode is 0644, so the row shows that the permissions alone are the
    // cause.
    const QString open = passwordFile(QStringLiteral("open.pgpass"), rightLine, 0644);
    const QString unreadable = passwordFile(QStringLiteral("unreadable.pgpass"), rightLine, 0600);
    // The same case as locked.sqlite. passwordFile gave this file to nobody, so under root the
    // owner must also be set back to root below, or 0600 would still let the service read it.
    setMode(unreadable, runningAsRoot() ? 0600 : 0);
#ifndef Q_OS_WIN
    if (runningAsRoot())
        QVERIFY(::chown(QFile::encodeName(unreadable).constData(), 0, 0) == 0);
#endif
    // The administrator logs in without a password file, because the added rule applies to the
    // reader role only.
    const QString admin = QUrl(qEnvironmentVariable("TESSEL_TEST_PG")).userName();

    // clang-format off
    QTest::newRow("postgresql: served")
        << readerUrl(plant_) << right << 0 << "check passed: " + readerUrl(plant_);
    QTest::newRow("postgresql: wrong password")
        << readerUrl(plant_) << wrong << 78
        << "28P01: password authentication failed for user \"" + reader_ + "\"; password retrieved from file \"" + wrong + "\"; the password is wrong";
    // A password file line is matched by database name too. With "x" added no line fits, so libpq
    // has no password to send, and the login fails before the server looks for the database.
    QTest::newRow("postgresql: database name mistyped")
        << readerUrl(plant_ + "x") << right << 78
        << "fe_sendauth: no password supplied; the password file " + right + " has no line for 127.0.0.1:" + port + ":" + plant_ + "x:" + reader_;
    QTest::newRow("postgresql: password file others may read")
        << readerUrl(plant_) << open << 78
        << "the password file " + open + " may be read by others, so libpq ignores it: chmod 0600 " + open;
    QTest::newRow("postgresql: password file unreadable for the service")
        << readerUrl(plant_) << unreadable << 78
        << "the password file " + unreadable + " cannot be read by user " + user + " (permission denied)";
    QTest::newRow("postgresql: no password file")
        << readerUrl(plant_) << dir_.filePath("none.pgpass") << 78
        << "the password file " + dir_.filePath("none.pgpass") + " does not exist";
    // Uses the administrator because the reader would be stopped earlier, for want of a password,
    // as in the row with the mistyped name.
    QTest::newRow("postgresql: no such database")
        << QStringLiteral("postgresql://%1@127.0.0.1:%2/no_such_plant").arg(admin, port) << QString() << 78
        << "3D000: database \"no_such_plant\" does not exist; no database of that name: check the database name in --db";
    QTest::newRow("postgresql: no such role")
        << QStringLiteral("postgresql://no_such_role@127.0.0.1:%1/%2").arg(port, plant_) << QString() << 78
        << "28000: role \"no_such_role\" does not exist; the database does not let this role in from here";
    // A wrong value for a known option gives 78, while an unknown option name, in the last row,
    // gives 2.
    QTest::newRow("postgresql: sslmode mistyped")
        << readerUrl(plant_) + "?sslmode=requir" << right << 78
        << "Invalid option in --db " + readerUrl(plant_) + "?sslmode=requir: invalid sslmode value: \"requir\"";
    // The test server runs without SSL.
    QTest::newRow("postgresql: SSL required of a server without")
        << readerUrl(plant_) + "?sslmode=require" << right << 78
        << "server does not support SSL, but SSL was required; the database server has SSL off";
    // The login itself works here; the server turns the role down afterwards because of its
    // rights.
    QTest::newRow("postgresql: a privileged role")
        << QStringLiteral("postgresql://%1@127.0.0.1:%2/%3").arg(admin, port, plant_) << QString() << 78
        << "The database role \"" + admin + "\" may do more than read: superuser.";
    QTest::newRow("postgresql: option name mistyped")
        << readerUrl(plant_) + "?sslmod=require" << right << 2
        << "Invalid PostgreSQL connection string: invalid URI query parameter: \"sslmod\"";
    // clang-format on
}

// The same fault, the same code and line, whether the service starts or an
// administrator runs --check before a restart; nothing listens either way.
void TestDatabaseFaults::startAndCheckSayWhy() {
    QFETCH(QString, db);
    QFETCH(QString, passfile);
    QFETCH(int, exitCode);
    QFETCH(QString, text);

    const ServiceRun checked =
        runAsService({QStringLiteral("--check"), QStringLiteral("--db=") + db}, home_, passfile);
    QCOMPARE(checked.exitCode, exitCode);
    // Rows that pass end here: a started server would keep serving, and runAsService would wait
    // out its 60 seconds.
    if (exitCode == 0) {
        QVERIFY2(checked.errLines.isEmpty(), qPrintable(checked.errLines.join('\n')));
        QVERIFY2(checked.out.startsWith(QStringLiteral("tessel-apserver: ") + text),
                 qPrintable(checked.out));
        QCOMPARE(checked.out.count(QLatin1Char('\n')), 1);
        return;
    }
    // One line; with a password file that others may read, libpq warns first.
    const QStringList own = checked.errLines.filter(QStringLiteral("tessel-apserver:"));
    QCOMPARE(own.size(), 1);
    QVERIFY2(own.first().contains(text), qPrintable(own.first() + "\nwanted: " + text));
    QVERIFY(!own.first().contains(Secret));
    QVERIFY(checked.out.isEmpty());

    // Port 0 lets the system pick a free port, so a busy port cannot be taken for the fault under
    // test. The whole log is searched this time, as a start may write other lines besides the
    // cause.
    const ServiceRun started = runAsService(
        {QStringLiteral("--db=") + db, QStringLiteral("--listen=127.0.0.1:0")}, home_, passfile);
    QCOMPARE(started.exitCode, exitCode);
    const QString log = started.errLines.join(QLatin1Char('\n'));
    QVERIFY2(log.contains(text), qPrintable(log));
    QVERIFY(!log.contains(QLatin1String("listening on")));
    QVERIFY(!log.contains(Secret));
}

void TestDatabaseFaults::stoppedDatabaseIsServedAndOnlyCheckFails() {
    TESSEL_REQUIRE_POSTGRES();
    // The database part is a real one; only the port is wrong, so the refused connection is the
    // sole fault. No password file is needed because the login is never reached.
    const QString db = QStringLiteral("postgresql://%1@127.0.0.1:%2/%3")
                           .arg(reader_)
                           .arg(closedPort())
                           .arg(plant_);
    const ServiceRun checked =
        runAsService({QStringLiteral("--check"), QStringLiteral("--db=") + db}, home_, QString());
    QCOMPARE(checked.exitCode, 1);
    QCOMPARE(checked.errLines.size(), 1);
    QVERIFY2(checked.errLines.first().contains(QLatin1String("Connection refused; Is the server "
                                                             "running on that host")),
             qPrintable(checked.errLines.first()));

    // The service starts all the same, and waits for the database.
    ApserverProcess server(db);
    QVERIFY(server.start());
    WireClient station(server.port());
    QCOMPARE(wire::messageType(station.hello()), wire::type::Hello);
    const QCborMap answer =
        station.query(lookupSql(QStringLiteral("postgresql"), LookupPath::KeyPartLookup),
                      {QStringLiteral("UNIT-1")});
    // The pattern is anchored at both ends, so the station's text can hold nothing beyond this
    // sentence and the time: no host, port or role.
    const QString told = wire::errorText(answer);
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^The plant database is not reachable \\(server log: database "
                                "unreachable since \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\)$"))
                 .match(told)
                 .hasMatch(),
             qPrintable(told));
    server.stop();
    const QString log = server.log();
    // The cause is logged a single time although the server went on to answer a station; the
    // query's own line carries the short text instead.
    QCOMPARE(log.count(QLatin1String("Connection refused")), 1);
    QVERIFY2(log.contains(QLatin1String("error=\"database unreachable\"")), qPrintable(log));
}

// A password changed under a running server: the stations get the short text,
// the log the cause, and the server keeps running until it can log in again.
void TestDatabaseFaults::loginRefusedWhileServingIsLoggedNotSent() {
    TESSEL_REQUIRE_POSTGRES();
    const QString right = passwordFile(
        QStringLiteral("serving.pgpass"),
        QStringLiteral("127.0.0.1:%1:%2:%3:%4").arg(pgPort_).arg(plant_, reader_, Secret), 0600);
    qputenv("PGPASSFILE", QFile::encodeName(right));
    ApserverProcess server(readerUrl(plant_), {QStringLiteral("--workers=1")});
    // The result is kept and checked only after qunsetenv, because a failing QVERIFY returns at
    // once and would leave PGPASSFILE set for the tests that follow.
    const bool started = server.start();
    qunsetenv("PGPASSFILE");
    QVERIFY(started);
    WireClient station(server.port());
    station.hello();
    const QString lookup = lookupSql(QStringLiteral("postgresql"), LookupPath::KeyPartLookup);
    // Shows that the login works before the password changes, so that the later refusal can only
    // come from the change.
    QVERIFY2(!isError(station.query(lookup, {QStringLiteral("UNIT-1")})), "first lookup");

    // Puts the shared role's password back if a check below returns early; later tests depend on
    // it.
    auto cleanUp = qScopeGuard([&] {
        adminExec(plant_, QStringLiteral("ALTER ROLE %1 PASSWORD '%2'").arg(reader_, Secret));
    });
    QVERIFY(adminExec(plant_, QStringLiteral("ALTER ROLE %1 PASSWORD 'changed'").arg(reader_)));
    // PostgreSQL asks for a password only at login, so open sessions survive the change. Ending
    // them forces a new login, and this must come second, or the server could log in again with
    // the old password.
    QVERIFY(adminExec(plant_, QStringLiteral("SELECT pg_terminate_backend(pid) FROM "
                                             "pg_stat_activity WHERE usename = '%1'")
                                  .arg(reader_)));
    QString told;
    // Repeated because the first answers after the cut may carry another text; told keeps the last
    // one for the checks below.
    QTRY_VERIFY_WITH_TIMEOUT(
        (told = wire::errorText(station.query(lookup, {QStringLiteral("UNIT-1")})))
            .contains(QLatin1String("database refuses the server")),
        20000);
    QVERIFY2(told.startsWith(QLatin1String("The plant database is not reachable (server log: "
                                           "database refuses the server since ")),
             qPrintable(told));
    // Role, password file path, port and password are each details the log may need but a station
    // must not see.
    for (const QString &secret : {reader_, right, QString::number(pgPort_), Secret})
        QVERIFY2(!told.contains(secret), qPrintable(told));
    QVERIFY(logShows(server, QRegularExpression(QStringLiteral(
                                 "tessel-apserver: database refuses the server: Cannot connect "
                                 "to .*28P01: password authentication failed"))));

    // From here the password is restored by a checked statement, so the guard is no longer needed.
    // The password file still holds the same password, and the next lookup must work without a
    // restart.
    cleanUp.dismiss();
    QVERIFY(adminExec(plant_, QStringLiteral("ALTER ROLE %1 PASSWORD '%2'").arg(reader_, Secret)));
    QVERIFY(!isError(station.query(lookup, {QStringLiteral("UNIT-1")})));
    QVERIFY(logShows(
        server, QRegularExpression(QStringLiteral("tessel-apserver: database reachable again"))));
}

void TestDatabaseFaults::optionNamesShowPasswordsDoNot_data() {
    QTest::addColumn<QString>("db");
    QTest::addColumn<QString>("shown");
    // clang-format off
    QTest::newRow("URL query parameter")
        << "postgresql://u:" + Secret + "@db1/plant?sslmode=require&conect_timeout=5"
        << "invalid URI query parameter: \"conect_timeout\"";
    QTest::newRow("key=value option")
        << "host=db1 password=" + Secret + " sslmod=require dbname=plant"
        << "invalid connection option \"sslmod\"";
    // libpq's message would quote the word that lacks its "=", which here is the password itself,
    // so the server has to show "***" in its place.
    QTest::newRow("a value that is no option")
        << "host=db1 " + Secret + " dbname=plant"
        << "missing \"=\" after \"***\"";
    // clang-format on
}

void TestDatabaseFaults::optionNamesShowPasswordsDoNot() {
    QFETCH(QString, db);
    QFETCH(QString, shown);
    // Runs as the test's own user: the string is rejected while it is being read, so no file
    // permission or reachable host plays a part.
    const ProgramRun run = runApserver({QStringLiteral("--check"), QStringLiteral("--db"), db});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(shown), qPrintable(run.err));
    QVERIFY2(!run.err.contains(Secret), qPrintable(run.err));
}

// Under systemd standard error is the journal's stream (JOURNAL_STREAM names
// it): every line then starts with its priority, "<3>" for errors.
void TestDatabaseFaults::logLinesCarryTheirPriorityUnderTheJournal() {
#ifdef Q_OS_WIN
    QSKIP("the journal is Linux only");
#else
    const QString spec =
        createSqliteDatabase(dir_.filePath(QStringLiteral("journal.db")), QString());
    const QString logPath = dir_.filePath(QStringLiteral("journal.log"));
    // The file must exist before the server starts, since its device and inode numbers go into the
    // environment.
    QFile(logPath).open(QIODevice::WriteOnly);
    struct stat status = {};
    QVERIFY(::stat(QFile::encodeName(logPath).constData(), &status) == 0);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The value has the form device:inode, such as "2049:1234". A program compares it with its own
    // standard error to learn whether that is the journal, so the numbers must be those of the
    // file that standard error is sent to.
    env.insert(QStringLiteral("JOURNAL_STREAM"),
               QStringLiteral("%1:%2").arg(quint64(status.st_dev)).arg(quint64(status.st_ino)));
    process.setProcessEnvironment(env);
    process.setStandardErrorFile(logPath, QIODevice::Append);
    process.start(qEnvironmentVariable("TESSEL_APSERVER"),
                  {QStringLiteral("--db=") + spec, QStringLiteral("--listen=127.0.0.1:0")});
    QVERIFY(process.waitForStarted());
    // Opens the file anew on each call to see what the server has added. If it cannot be read the
    // text is empty, and the polling below just tries again.
    auto log = [&] {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    static const QRegularExpression listening(
        QStringLiteral("<6>tessel-apserver: listening on 127\\.0\\.0\\.1:(\\d+)"));
    QTRY_VERIFY_WITH_TIMEOUT(listening.match(log()).hasMatch(), 20000);
    {
        // The port is taken from the log line, as port 0 left the choice to the system. The block
        // closes the station before the server is told to stop.
        WireClient station(quint16(listening.match(log()).captured(1).toUInt()));
        station.hello();
        QVERIFY(
            !isError(station.query(lookupSql(QStringLiteral("sqlite"), LookupPath::KeyPartLookup),
                                   {QStringLiteral("UNIT-1")})));
        // Must come after the good lookup: the list of expected lines has the lookup's line before
        // that of the refused query.
        QVERIFY(isError(station.query(QStringLiteral("SELECT 1"))));
    }
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);

    const QStringList lines = log().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList expected{QStringLiteral("<5>tessel-apserver 1."),
                               QStringLiteral("<6>tessel-apserver: serving "),
                               QStringLiteral("<6>tessel-apserver: listening on "),
                               QStringLiteral("<6>"), // the lookup's line
                               QStringLiteral("<3>"), // the refused query's line
                               QStringLiteral("<5>tessel-apserver: stopping"),
                               QStringLiteral("<5>tessel-apserver: stopped")};
    // Compared first, so that an extra or missing line fails here and at(i) stays within both
    // lists.
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines.at(i).startsWith(expected.at(i)), qPrintable(lines.join('\n')));
    QVERIFY2(lines.at(3).contains(QLatin1String("rows=")), qPrintable(lines.at(3)));
    QVERIFY2(lines.at(4).contains(QLatin1String("error=\"Query refused")), qPrintable(lines.at(4)));
#endif
}

QTEST_GUILESS_MAIN(TestDatabaseFaults)
#include "test_database_faults.moc"
