// tessel-apserver while its PostgreSQL server goes away and comes back under
// load. The test runs a PostgreSQL server of its own (initdb in a temporary
// folder), so stopping it touches no other test.
#include "db/plant_db.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/process_probe.h"
#include "tests/support/wire_client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

// One part and one key part joined on part id 1, so a lookup of UNIT-1 gives exactly one row.
// LookupRows has to change together with this text.
const QString Fixture = QStringLiteral(R"sql(
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (1, '70-0001');
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, UPDATE_TIME) VALUES ('UNIT-1', 'MB-1', 1, '2024-03-05 14:07:09');
)sql");
// The single placeholder takes the serial number. Callers pass one parameter with this SQL, and
// none with the other statements in the tests.
const QString Lookup =
    QStringLiteral("SELECT k.ITEM_PART_SN, p.PART_NO FROM G_SN_KEYPARTS k "
                   "JOIN SYS_PART p ON p.PART_ID = k.ITEM_PART_ID WHERE k.SERIAL_NUMBER = ?");
// The form rowLines() gives: one string per row, text cells in single quotes, cells parted by a
// bar. Comparing whole lists also catches missing or extra rows.
const QStringList LookupRows{QStringLiteral("'MB-1'|'70-0001'")};
// Goes into the URL given to tessel-apserver. Trust authentication accepts any password, so this
// one serves only as a distinctive text to search for in error answers and logs.
const QString Password = QStringLiteral("Pw-Hidden-9");

// Port 0 lets the operating system pick a free port. The probe closes on return, which leaves the
// number to the PostgreSQL server started later.
quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A throw-away PostgreSQL server on a free loopback port. PostgreSQL refuses
// to run as root, so as root its tools run as the postgres user.
class PrivatePostgres {
  public:
    // Prepares the data folder but starts nothing; start() has to follow. A false return leaves
    // the reason in error() where one was recorded, and callers turn it into a skip or a failure.
    bool init() {
#ifdef Q_OS_WIN
        error_ = QStringLiteral("no private PostgreSQL server on Windows");
        return false;
#else
        const QStringList bins = QDir(QStringLiteral("/usr/lib/postgresql"))
                                     .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        // Each installed version has its own folder here, and the last one by name is used. bin_
        // stays empty when there is none, which tells the destructor that there is nothing to
        // stop.
        if (bins.isEmpty()) {
            error_ = QStringLiteral("PostgreSQL server binaries not found");
            return false;
        }
        bin_ = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(bins.last());
        if (!dir_.isValid())
            return false;
        // The temporary folder belongs to root in this case, and initdb, run as postgres, has to
        // create the data folder inside it. So the owner is changed before any tool runs.
        if (geteuid() == 0) {
            const passwd *owner = getpwnam("postgres");
            if (!owner || chown(QFile::encodeName(dir_.path()).constData(), owner->pw_uid,
                                owner->pw_gid) != 0) {
                error_ = QStringLiteral("cannot hand the data folder to the postgres user");
                return false;
            }
        }
        // Chosen once and kept for the life of the object. A stop() followed by start() comes back
        // on the same port, so URLs handed out earlier stay valid.
        port_ = freePort();
        return run(QStringLiteral("initdb"),
                   {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"),
                    QStringLiteral("postgres"), QStringLiteral("--auth=trust"),
                    QStringLiteral("--encoding=UTF8"), QStringLiteral("--locale=C.UTF-8")});
#endif
    }
    // With -w, pg_ctl returns only when the server accepts connections, so callers can connect at
    // once. The -l log file takes the server's output, which keeps it out of the output that run()
    // reads. The socket folder is the temporary one, so no system folder has to be writable, and
    // fsync is off because the data is thrown away.
    bool start() {
        return run(QStringLiteral("pg_ctl"),
                   {QStringLiteral("-D"), dataDir(), QStringLiteral("-l"),
                    dir_.filePath(QStringLiteral("server.log")), QStringLiteral("-w"),
                    QStringLiteral("-o"),
                    QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=off")
                        .arg(port_)
                        .arg(dir_.path()),
                    QStringLiteral("start")});
    }
    // Fast shutdown: open sessions are ended, as in a restart by an administrator.
    bool stop() {
        // -w waits for the shutdown to finish, so the port and the data folder are free for a
        // start() that follows directly.
        return run(QStringLiteral("pg_ctl"),
                   {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"), QStringLiteral("fast"),
                    QStringLiteral("-w"), QStringLiteral("stop")});
    }
    // The body runs before dir_ is destroyed, so the server is down before its folder is deleted.
    // postmaster.pid exists while a server runs, so an object whose server was already stopped
    // runs no tool. Immediate mode skips the orderly shutdown, which is of no use for data about
    // to be deleted.
    ~PrivatePostgres() {
        if (!bin_.isEmpty() && QFile::exists(dataDir() + QStringLiteral("/postmaster.pid")))
            run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"),
                                           QStringLiteral("immediate"), QStringLiteral("stop")});
    }

    quint16 port() const {
        return port_;
    }

    // Stops (SIGSTOP) or resumes every process of the server, as a host that
    // hangs or a network that drops every packet would look to its clients.
    bool pause(bool paused) {
#ifdef Q_OS_WIN
        Q_UNUSED(paused);
        return false;
#else
        // The first line of postmaster.pid holds the process id of the main server process. The
        // processes serving the sessions are its direct children and are found through /proc.
        QFile pidFile(dataDir() + QStringLiteral("/postmaster.pid"));
        if (!pidFile.open(QIODevice::ReadOnly))
            return false;
        const qint64 postmaster = pidFile.readLine().trimmed().toLongLong();
        QList<qint64> pids{postmaster};
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString &entry : entries) {
            // Entries that are not processes, or processes that have ended since the listing,
            // mostly fail to open and are passed over.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // pid (name) state ppid ...
            const QByteArray line = stat.readAll();
            // The name may itself hold spaces and brackets, so the split starts after the last
            // closing bracket. For "123 (postgres) S 100 ..." the rest is "S 100 ...", and index 1
            // is the parent id, 100.
            const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (rest.size() > 1 && rest.at(1).toLongLong() == postmaster)
                pids << entry.toLongLong();
        }
        for (const qint64 pid : pids) {
            // SIGSTOP cannot be caught or ignored, so the processes freeze with their sockets
            // open: clients see silence, not a closed connection. SIGCONT does no harm to a
            // process that is already running.
            if (::kill(pid_t(pid), paused ? SIGSTOP : SIGCONT) != 0)
                return false;
        }
        return true;
#endif
    }

    // Runs one statement as the superuser, on a connection of the test's own.
    bool adminExec(const QString &sql) {
        const QString name = QStringLiteral("private-admin");
        bool ok = false;
        {
            // The inner block destroys the QSqlDatabase handle before removeDatabase() is called.
            // Qt warns that the connection is still in use when a handle outlives that call.
            QSqlDatabase db = adminDatabase(name);
            ok = db.open() && QSqlQuery(db).exec(sql);
            if (!ok)
                error_ = db.lastError().text();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return ok;
    }
    QString error() const {
        return error_;
    }

    // A database holding the schema and the fixture; returns its URL, with
    // the password the server must never show (trust ignores it).
    QString createPlant() {
        // Call it once per server, after start(): CREATE DATABASE fails if plant already exists.
        // An empty result means failure, with the cause in error().
        const QString name = QStringLiteral("private-plant");
        bool ok = false;
        {
            QSqlDatabase db = adminDatabase(name);
            if (db.open() && QSqlQuery(db).exec(QStringLiteral("CREATE DATABASE plant"))) {
                // A PostgreSQL session is bound to one database, so the connection is closed,
                // pointed at the new database and opened again. A changed database name takes
                // effect only at the next open().
                db.close();
                db.setDatabaseName(QStringLiteral("plant"));
                if (db.open()) {
                    try {
                        plantdb::runScript(db, plantdb::schemaSql(plantdb::Dialect::Postgresql));
                        plantdb::runScript(db, Fixture);
                        ok = true;
                    } catch (const std::exception &e) {
                        error_ = QString::fromUtf8(e.what());
                    }
                }
            }
            // A script error caught above has already left its text, which says more than the
            // connection's last error, so it is kept.
            if (!ok && error_.isEmpty())
                error_ = db.lastError().text();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return ok ? QStringLiteral("postgresql://postgres:%1@127.0.0.1:%2/plant")
                        .arg(Password)
                        .arg(port_)
                  : QString();
    }

  private:
    // The superuser's connection to the server's "postgres" database, not opened.
    QSqlDatabase adminDatabase(const QString &name) const {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(QStringLiteral("127.0.0.1"));
        db.setPort(port_);
        db.setUserName(QStringLiteral("postgres"));
        db.setDatabaseName(QStringLiteral("postgres"));
        return db;
    }

    QString dataDir() const {
        return dir_.filePath(QStringLiteral("data"));
    }

    // Runs one PostgreSQL tool to its end, blocking for up to two minutes. A tool that cannot
    // start, runs too long or exits with a code other than 0 gives false, and its output goes to
    // error_. The channels are merged so that this text includes what the tool wrote to standard
    // error.
    bool run(const QString &tool, const QStringList &args) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
#ifndef Q_OS_WIN
        if (geteuid() == 0) {
            // The "--" ends runuser's own options. Without it, options such as -D, meant for the
            // tool, could be taken as runuser's.
            process.start(QStringLiteral("runuser"),
                          QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                      QStringLiteral("--"), bin_ + tool} +
                              args);
        } else
#endif
        {
            process.start(bin_ + tool, args);
        }
        if (!process.waitForFinished(120000) || process.exitCode() != 0) {
            error_ = tool + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll());
            return false;
        }
        return true;
    }

    QTemporaryDir dir_;
    QString bin_;
    quint16 port_ = 0;
    QString error_;
};

// What a round of lookups, one per station and all in flight at once, got back.
struct Round {
    // Each station adds one to exactly one of the three counters, so after a round they sum to the
    // number of stations.
    int rows = 0;   // right answers
    int errors = 0; // error answers
    int silent = 0; // no answer, or the connection closed
    QStringList errorTexts;
};

} // namespace

class TestFaultsPostgres : public QObject {
    Q_OBJECT
  private slots:
    // Uses a server of its own rather than the shared postgres_, since it stops and starts it
    // under load.
    void serverRidesOutADatabaseRestart();

    // QtTest calls the slot ending in _data first and then runs the test once for each row it
    // adds.
    void answerPastItsLimitIsRefusedEarly_data();
    void answerPastItsLimitIsRefusedEarly();
    void pausedDatabaseIsAnsweredInTime();
    void lostConnectionIsRetriedOnce_data();
    void lostConnectionIsRetriedOnce();
    void serverStartsWithoutTheDatabase();

  private:
    // One private server for the tests above, each leaving it running.
    bool privatePostgres(QString *why);
    // Set only after init, start and fixture have all succeeded, so a non-null pointer also means
    // that url_ is usable.
    std::unique_ptr<PrivatePostgres> postgres_;
    QString url_;
};

void TestFaultsPostgres::serverRidesOutADatabaseRestart() {
    PrivatePostgres postgres;
    if (!postgres.init()) {
        // A CI machine is expected to have PostgreSQL, so its absence fails the test there instead
        // of hiding it behind a skip.
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            QFAIL(qPrintable(postgres.error()));
        QSKIP(qPrintable(QStringLiteral("no private PostgreSQL server: ") + postgres.error()));
    }
    QVERIFY2(postgres.start(), qPrintable(postgres.error()));
    const QString url = postgres.createPlant();
    QVERIFY2(!url.isEmpty(), qPrintable(postgres.error()));

    // The private server's only role is its superuser.
    ApserverProcess server(url, {QStringLiteral("--workers"), QStringLiteral("4"),
                                 QStringLiteral("--allow-other-queries"),
                                 QStringLiteral("--accept-privileged-role")});
    QVERIFY(server.start());
    const qint64 pid = server.processId();

    std::vector<std::unique_ptr<WireClient>> stations;
    // Sixteen stations share four workers, so a full round keeps more lookups pending than can run
    // at the same time.
    for (int i = 0; i < 16; ++i) {
        stations.push_back(std::make_unique<WireClient>(server.port()));
        QCOMPARE(wire::messageType(stations.back()->hello()), wire::type::Hello);
    }
    // The request is the same for every station, so it is encoded once and the raw frame is sent
    // again in each round.
    const QByteArray lookup = wire::encodeFrame(wire::toCbor(
        wire::QueryRequest{fixture::ProviderName, Lookup, {QStringLiteral("UNIT-1")}}));
    // Sends on all the connections before any answer is read, which is what puts the whole round
    // in flight together.
    auto send = [&] {
        for (auto &s : stations)
            s->sendRaw(lookup);
    };
    // Reads one answer per station, so each send() needs exactly one collect(). A skipped
    // collect() would leave old answers to be counted in the next round.
    auto collect = [&] {
        Round round;
        for (auto &s : stations) {
            const QCborMap answer = s->receive();
            if (rowLines(answer) == LookupRows) {
                ++round.rows;
            } else if (wire::messageType(answer) == wire::type::Error) {
                ++round.errors;
                round.errorTexts << wire::errorText(answer);
            } else {
                // An answer with other rows than expected also ends up here, so a check for silent
                // == 0 rules out wrong data as well.
                ++round.silent;
            }
        }
        return round;
    };
    auto noPassword = [&](const Round &round) {
        return !round.errorTexts.join(QLatin1Char('\n')).contains(Password);
    };

    // Full rounds before the fault show that all stations are served, so later errors come from
    // the stop and not from the set-up.
    for (int i = 0; i < 3; ++i) {
        send();
        QCOMPARE(collect().rows, 16);
    }

    // Stopped with lookups in flight: each still gets an answer.
    send();
    QVERIFY2(postgres.stop(), qPrintable(postgres.error()));
    // How many lookups finish before the shutdown depends on timing, so only the sum is fixed: 10
    // rows and 6 errors pass, and so do 0 and 16.
    const Round during = collect();
    QCOMPARE(during.silent, 0);
    QCOMPARE(during.rows + during.errors, 16);
    QVERIFY(noPassword(during));

    // While it is down every lookup is an error that says why.
    for (int i = 0; i < 3; ++i) {
        // Three rounds, so the refusal is also checked once the outage is already known and not
        // just when it is first met.
        send();
        const Round down = collect();
        QCOMPARE(down.errors, 16);
        if (i == 0)
            qInfo("while the database is down: %s", qPrintable(down.errorTexts.first()));
        QVERIFY2(noPassword(down), qPrintable(down.errorTexts.join(QLatin1Char('\n'))));
        for (const QString &text : down.errorTexts)
            QVERIFY2(text.startsWith(QLatin1String(
                         "The plant database is not reachable (server log: database unreachable "
                         "since ")),
                     qPrintable(text));
    }

    // Back on the same port: the server serves again, with no restart of its own.
    QVERIFY2(postgres.start(), qPrintable(postgres.error()));
    Round after;
    // Recovery may take several rounds, so errors are allowed for up to 20 of them, but a missing
    // answer or a leaked password fails at once. after starts with rows at 0, so the loop runs at
    // least once.
    for (int i = 0; i < 20 && after.rows < 16; ++i) {
        send();
        after = collect();
        QCOMPARE(after.silent, 0);
        QVERIFY(noPassword(after));
    }
    QCOMPARE(after.rows, 16);
    // The same process id shows that the server process survived the outage instead of being
    // replaced.
    QCOMPARE(server.processId(), pid);
    // Every station, in the same connection it had all along.
    send();
    QCOMPARE(collect().rows, 16);

    server.stop();
    // The server got the password in its URL, so a log line printing that URL unmasked would fail
    // here.
    QVERIFY2(!server.log().contains(Password), qPrintable(server.log()));
}

// Has to be a macro: QFAIL and QSKIP return from the function they are written in, so in a helper
// they would leave the helper and the test would go on without a server.
#define REQUIRE_PRIVATE_POSTGRES()                                                                 \
    do {                                                                                           \
        QString why;                                                                               \
        if (!privatePostgres(&why)) {                                                              \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                               \
                QFAIL(qPrintable(why));                                                            \
            QSKIP(qPrintable(QStringLiteral("no private PostgreSQL server: ") + why));             \
        }                                                                                          \
    } while (0)

// Creates the shared server on first use. After a failure postgres_ stays null and the local
// object cleans up after itself, so the next test tries again from the start.
bool TestFaultsPostgres::privatePostgres(QString *why) {
    if (postgres_)
        return true;
    auto postgres = std::make_unique<PrivatePostgres>();
    // The order matters: createPlant() connects to the server that start() launched from the
    // folder that init() prepared. The chain stops at the first failure, whose text goes to the
    // caller.
    if (!postgres->init() || !postgres->start() || (url_ = postgres->createPlant()).isEmpty()) {
        *why = postgres->error();
        return false;
    }
    postgres_ = std::move(postgres);
    return true;
}

namespace {

// For the tests below, which send SQL of their own to the private server as
// its superuser.
const QStringList OtherQueriesArgs{QStringLiteral("--allow-other-queries"),
                                   QStringLiteral("--accept-privileged-role"),
                                   QStringLiteral("--workers"),
                                   QStringLiteral("4"),
                                   QStringLiteral("--statement-timeout"),
                                   QStringLiteral("60000")};

// Only the value 1 turns on the long rows; an unset variable or a text that is no number reads as
// 0.
bool longTests() {
    return qEnvironmentVariableIntValue("TESSEL_LONG_TESTS") == 1;
}

// Sends the fixture lookup and returns its answer. The client must have said hello before.
QCborMap lookUp(WireClient &client) {
    return client.query(Lookup, {QStringLiteral("UNIT-1")});
}

} // namespace

// Both short cases go far past the limit of 16777216 bytes: 600 rows of 200000 characters are 120
// MB, passed near row 84, and a million rows of 100 characters are 100 MB. One reaches it with few
// large rows, the other with many small ones.
void TestFaultsPostgres::answerPastItsLimitIsRefusedEarly_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("attackers");
    // clang-format off
    QTest::newRow("wide rows")
        << QStringLiteral("SELECT g, repeat('x', 200000) FROM generate_series(1, 600) g") << 1;
    QTest::newRow("many narrow rows")
        << QStringLiteral("SELECT g, lpad(g::text, 100, '0') FROM generate_series(1, 1000000) g")
        << 1;
    if (longTests())
        QTest::newRow("eight at once, 20 GB each")
            << QStringLiteral("SELECT g, repeat('x', 200000) FROM generate_series(1, 100000) g")
            << 8;
    // clang-format on
}

void TestFaultsPostgres::answerPastItsLimitIsRefusedEarly() {
    QFETCH(QString, sql);
    QFETCH(int, attackers);
    REQUIRE_PRIVATE_POSTGRES();
    ApserverProcess server(url_, OtherQueriesArgs);
    QVERIFY(server.start());
    // Taken once the server is up and before any large query, so the growth measured below comes
    // from the answers and not from start-up.
    const qint64 before = residentKiB(server.processId());
    if (before < 0)
        QSKIP("no resident memory figure on this platform");

    // Each client must get a proper error that names the limit, not a cut-off answer or a closed
    // connection.
    for (const QCborMap &answer : answersOfMany(server.port(), attackers, sql, 120000)) {
        QCOMPARE(wire::messageType(answer), wire::type::Error);
        QVERIFY2(wire::errorText(answer).startsWith(
                     QLatin1String("Answer too large: it passed the limit of 16777216 bytes")),
                 qPrintable(wire::errorText(answer)));
    }
    // The growth allowed per client is four times the frame limit plus 32 MiB. With a frame limit
    // of 16777216 bytes that is 65536 + 32768 = 98304 KiB, far below the 120 MB or 20 GB of a full
    // wide answer once several bytes are held per character.
    const qint64 peak = peakResidentKiB(server.processId());
    qInfo("server RSS %lld KiB before, peak %lld KiB", before, peak);
#ifndef __SANITIZE_ADDRESS__
    // Rows are held as UTF-16 text up to the limit, each attacker's own.
    QVERIFY2(peak - before < attackers * (4 * wire::DefaultMaxFrame / 1024 + 32 * 1024),
             qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(peak)));
#else
    // AddressSanitizer keeps freed memory aside (its quarantine): no figure holds.
#endif
    // A new client served normally shows that the refused answers left the server able to work for
    // others.
    WireClient bystander(server.port());
    bystander.hello();
    QCOMPARE(rowLines(lookUp(bystander)), LookupRows);
}

void TestFaultsPostgres::pausedDatabaseIsAnsweredInTime() {
    REQUIRE_PRIVATE_POSTGRES();
    // A short connect_timeout: a worker that connects meanwhile waits that
    // long at most. Both stations come from one address, so with two workers
    // the second request waits for the first.
    ApserverProcess server(url_ + QStringLiteral("?connect_timeout=2"),
                           {QStringLiteral("--allow-other-queries"),
                            QStringLiteral("--accept-privileged-role"), QStringLiteral("--workers"),
                            QStringLiteral("2"), QStringLiteral("--statement-timeout"),
                            QStringLiteral("2000")});
    QVERIFY(server.start());
    // The lookups before the pause make sure that at least one worker holds an open database
    // connection. They run one after the other, so one worker may have served both, which is why
    // two error texts are accepted below.
    std::vector<std::unique_ptr<WireClient>> stations;
    for (int i = 0; i < 2; ++i) {
        stations.push_back(std::make_unique<WireClient>(server.port()));
        stations.back()->hello();
        QCOMPARE(rowLines(lookUp(*stations.back())), LookupRows);
    }

    QVERIFY(postgres_->pause(true));
    // A failed check returns from the test at once. Without this guard the shared server would
    // stay frozen for the tests that follow.
    auto resume = qScopeGuard([this] { postgres_->pause(false); });
    QElapsedTimer clock;
    clock.start();
    const QByteArray lookup = wire::encodeFrame(wire::toCbor(
        wire::QueryRequest{QStringLiteral("DspQryTemp1"), Lookup, {QStringLiteral("UNIT-1")}}));
    // Both requests go out before either answer is read, so the second is already waiting while
    // the first one times out.
    for (auto &s : stations)
        s->sendRaw(lookup);
    for (auto &s : stations) {
        // The statement time-out and its grace on a connected worker, the
        // connect time-out on a worker that had not connected yet.
        const QCborMap answer = s->receive(15000);
        // The 4000 ms in the first text are the 2000 ms statement time-out plus 2000 ms of grace.
        // The other text belongs to a worker whose connection attempt gave up.
        QCOMPARE(wire::messageType(answer), wire::type::Error);
        const QString text = wire::errorText(answer);
        QVERIFY2(text.startsWith(QLatin1String("The database did not answer within 4000 ms")) ||
                     text.startsWith(QLatin1String("The plant database is not reachable")),
                 qPrintable(text));
        qInfo("paused database: answered after %lld ms (%s)", clock.elapsed(),
              qPrintable(text.left(45)));
    }
    // A new connection is bounded too.
    clock.restart();
    // Still paused: a station that already got an error must get another one in bounded time, not
    // hang.
    const QCborMap later = lookUp(*stations.front());
    QCOMPARE(wire::messageType(later), wire::type::Error);
    qInfo("paused database, on a new connection: answered after %lld ms (%s)", clock.elapsed(),
          qPrintable(wire::errorText(later)));

    // The guard is dismissed so that the resume is done here, where its result can be checked.
    resume.dismiss();
    QVERIFY(postgres_->pause(false));
    bool served = false;
    // The first lookups after the resume may still fail, so up to ten tries are allowed and the
    // first right answer ends the loop.
    for (int i = 0; i < 10 && !served; ++i)
        served = rowLines(lookUp(*stations.front())) == LookupRows;
    QVERIFY(served);
}

void TestFaultsPostgres::lostConnectionIsRetriedOnce_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<bool>("restart");     // else the backend is terminated
    QTest::addColumn<int>("afterMs");      // after the request went; -1: before it
    QTest::addColumn<QStringList>("rows"); // empty: an error
    // The only row comes after a two-second sleep, so ending the backend at 500 ms hits the
    // statement before it has returned anything.
    const QString beforeAnyRow = QStringLiteral("SELECT 'ok' FROM pg_sleep(2)");
    // Two rows larger than every buffer on the way are out before the third sleeps.
    const QString afterRows =
        QStringLiteral("SELECT g, CASE WHEN g = 3 THEN (SELECT 'late' FROM pg_sleep(3)) "
                       "ELSE repeat('y', 200000) END FROM generate_series(1, 3) g");
    // clang-format off
    QTest::newRow("restarted between two requests") << Lookup << true << -1 << LookupRows;
    // Here the action is complete before the request is sent, so the worker finds its idle
    // connection already dead.
    QTest::newRow("terminated before the request") << Lookup << false << -1 << LookupRows;
    // The rows are still expected: the statement runs again from the start, so the answer comes
    // about 2.5 seconds after the request.
    QTest::newRow("terminated before any row") << beforeAnyRow << false << 500
                                               << QStringList{QStringLiteral("'ok'")};
    // At 1000 ms the first two rows are out and the third is in its three-second sleep. With part
    // of the answer already delivered an error is expected, not a second run.
    QTest::newRow("terminated after rows began") << afterRows << false << 1000 << QStringList{};
    // clang-format on
}

void TestFaultsPostgres::lostConnectionIsRetriedOnce() {
    QFETCH(QString, sql);
    QFETCH(bool, restart);
    QFETCH(int, afterMs);
    QFETCH(QStringList, rows);
    REQUIRE_PRIVATE_POSTGRES();
    // One worker: the request meets the connection the action hit.
    ApserverProcess server(url_, {QStringLiteral("--allow-other-queries"),
                                  QStringLiteral("--accept-privileged-role"),
                                  QStringLiteral("--workers"), QStringLiteral("1")});
    QVERIFY(server.start());
    WireClient station(server.port());
    station.hello();
    // Makes the only worker open its database connection, which act() then breaks.
    QCOMPARE(rowLines(lookUp(station)), LookupRows);

    // Breaks the worker's connection in one of two ways. A restart ends every session of the
    // server, while the other way ends only the sessions named tessel-apserver, so the admin
    // session that runs the statement is spared.
    auto act = [&] {
        if (restart) {
            QVERIFY2(postgres_->stop() && postgres_->start(), qPrintable(postgres_->error()));
        } else {
            QVERIFY2(postgres_->adminExec(
                         QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                        "WHERE application_name = 'tessel-apserver'")),
                     qPrintable(postgres_->error()));
        }
    };
    const QList<wire::Cell> params =
        sql == Lookup ? QList<wire::Cell>{QStringLiteral("UNIT-1")} : QList<wire::Cell>{};
    if (afterMs < 0)
        act();
    // Sent without waiting for the answer, so that act() can strike while the statement is
    // running.
    station.send(wire::toCbor(wire::QueryRequest{QStringLiteral("DspQryTemp1"), sql, params}));
    if (afterMs >= 0) {
        QTest::qWait(afterMs);
        act();
    }
    const QCborMap answer = station.receive(30000);
    if (rows.isEmpty()) {
        QCOMPARE(wire::messageType(answer), wire::type::Error);
        qInfo("lost after rows began: %s", qPrintable(wire::errorText(answer)));
    } else {
        QCOMPARE(rowLines(answer), rows);
    }
    // Whatever the outcome, error included, the same station must be served again on the
    // connection it has.
    QCOMPARE(rowLines(lookUp(station)), LookupRows);
}

void TestFaultsPostgres::serverStartsWithoutTheDatabase() {
    REQUIRE_PRIVATE_POSTGRES();
    QVERIFY2(postgres_->stop(), qPrintable(postgres_->error()));
    // Later users of the shared server take it to be running, so an early return from a failed
    // check must start it again.
    auto restart = qScopeGuard([this] { postgres_->start(); });

    // --init-demo needs the database at once.
    QProcess demo;
    demo.start(qEnvironmentVariable("TESSEL_APSERVER"),
               {QStringLiteral("--db"), url_, QStringLiteral("--init-demo")});
    QVERIFY(demo.waitForFinished(30000));
    // Unlike normal serving, this mode has to fail when the database is down, and it has to end by
    // itself within the 30 seconds.
    QCOMPARE(demo.exitCode(), 1);

    ApserverProcess server(url_, {QStringLiteral("--allow-other-queries"),
                                  QStringLiteral("--accept-privileged-role")});
    QVERIFY(server.start());
    WireClient station(server.port());
    const QCborMap hello = station.hello();
    QCOMPARE(wire::messageType(hello), wire::type::Hello);
    wire::HelloAnswer answer;
    QString error;
    QVERIFY2(wire::fromCbor(hello, &answer, &error), qPrintable(error));
    // The hello answer names the dialect although no database connection could be made, so
    // stations can learn it during an outage.
    QCOMPARE(answer.dialect, QStringLiteral("postgresql"));
    // Several lookups fail here, so the count of 1 checked below shows that the log does not
    // repeat the cause for each request.
    for (int i = 0; i < 3; ++i) {
        const QCborMap down = lookUp(station);
        QCOMPARE(wire::messageType(down), wire::type::Error);
        QVERIFY2(wire::errorText(down).startsWith(
                     QLatin1String("The plant database is not reachable (server log: ")),
                 qPrintable(wire::errorText(down)));
    }
    // The cause is logged once, with the database's address; the stations
    // never see it.
    QCOMPARE(server.log().count(QLatin1String("serving anyway")), 1);
    // The pattern covers the masked form, with *** where the password stood, so it checks the
    // masking as well as the count.
    QCOMPARE(server.log().count(QLatin1String("Cannot connect to postgresql://postgres:***@")), 1);

    // Dismissed first, so the guard does not start a server that is already running, and the start
    // below can be checked.
    restart.dismiss();
    QVERIFY2(postgres_->start(), qPrintable(postgres_->error()));
    // No retry loop here: the first lookup after the start must succeed, on the connection the
    // station opened during the outage.
    QCOMPARE(rowLines(lookUp(station)), LookupRows);
    QVERIFY(logShows(
        server, QRegularExpression(QStringLiteral("tessel-apserver: database reachable again"))));
    QVERIFY(!server.log().contains(Password));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFaultsPostgres)
#include "test_faults_postgres.moc"
