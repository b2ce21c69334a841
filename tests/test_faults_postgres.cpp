// tessel-apserver while its PostgreSQL server goes away and comes back under
// load. The test runs a PostgreSQL server of its own (initdb in a temporary
// folder), so stopping it touches no other test.
#include "db/plant_db.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/wire_client.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <unistd.h>
#endif

namespace {

const QString Fixture = QStringLiteral(R"sql(
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (1, '70-0001');
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, UPDATE_TIME) VALUES ('UNIT-1', 'MB-1', 1, '2024-03-05 14:07:09');
)sql");
const QString Lookup =
    QStringLiteral("SELECT k.ITEM_PART_SN, p.PART_NO FROM G_SN_KEYPARTS k "
                   "JOIN SYS_PART p ON p.PART_ID = k.ITEM_PART_ID WHERE k.SERIAL_NUMBER = ?");
const QStringList LookupRows{QStringLiteral("'MB-1'|'70-0001'")};
const QString Password = QStringLiteral("Pw-Hidden-9");

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A throw-away PostgreSQL server on a free loopback port. PostgreSQL refuses
// to run as root, so as root its tools run as the postgres user.
class PrivatePostgres {
  public:
    bool init() {
#ifdef Q_OS_WIN
        error_ = QStringLiteral("no private PostgreSQL server on Windows");
        return false;
#else
        const QStringList bins = QDir(QStringLiteral("/usr/lib/postgresql"))
                                     .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        if (bins.isEmpty()) {
            error_ = QStringLiteral("PostgreSQL server binaries not found");
            return false;
        }
        bin_ = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(bins.last());
        if (!dir_.isValid())
            return false;
        if (geteuid() == 0) {
            const passwd *owner = getpwnam("postgres");
            if (!owner || chown(QFile::encodeName(dir_.path()).constData(), owner->pw_uid,
                                owner->pw_gid) != 0) {
                error_ = QStringLiteral("cannot hand the data folder to the postgres user");
                return false;
            }
        }
        port_ = freePort();
        return run(QStringLiteral("initdb"),
                   {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"),
                    QStringLiteral("postgres"), QStringLiteral("--auth=trust"),
                    QStringLiteral("--encoding=UTF8"), QStringLiteral("--locale=C.UTF-8")});
#endif
    }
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
        return run(QStringLiteral("pg_ctl"),
                   {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"), QStringLiteral("fast"),
                    QStringLiteral("-w"), QStringLiteral("stop")});
    }
    ~PrivatePostgres() {
        if (!bin_.isEmpty() && QFile::exists(dataDir() + QStringLiteral("/postmaster.pid")))
            run(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"),
                                           QStringLiteral("immediate"), QStringLiteral("stop")});
    }

    quint16 port() const {
        return port_;
    }
    QString error() const {
        return error_;
    }

    // A database holding the schema and the fixture; returns its URL, with
    // the password the server must never show (trust ignores it).
    QString createPlant() {
        const QString name = QStringLiteral("private-plant");
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
            db.setHostName(QStringLiteral("127.0.0.1"));
            db.setPort(port_);
            db.setUserName(QStringLiteral("postgres"));
            db.setDatabaseName(QStringLiteral("postgres"));
            if (db.open() && QSqlQuery(db).exec(QStringLiteral("CREATE DATABASE plant"))) {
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
    QString dataDir() const {
        return dir_.filePath(QStringLiteral("data"));
    }

    bool run(const QString &tool, const QStringList &args) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
#ifndef Q_OS_WIN
        if (geteuid() == 0) {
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
    int rows = 0;   // right answers
    int errors = 0; // error answers
    int silent = 0; // no answer, or the connection closed
    QStringList errorTexts;
};

} // namespace

class TestFaultsPostgres : public QObject {
    Q_OBJECT
  private slots:
    void serverRidesOutADatabaseRestart();
};

void TestFaultsPostgres::serverRidesOutADatabaseRestart() {
    PrivatePostgres postgres;
    if (!postgres.init()) {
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
    for (int i = 0; i < 16; ++i) {
        stations.push_back(std::make_unique<WireClient>(server.port()));
        QCOMPARE(wire::messageType(stations.back()->hello()), wire::type::Hello);
    }
    const QByteArray lookup = wire::encodeFrame(wire::toCbor(
        wire::QueryRequest{fixture::ProviderName, Lookup, {QStringLiteral("UNIT-1")}}));
    auto send = [&] {
        for (auto &s : stations)
            s->sendRaw(lookup);
    };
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
                ++round.silent;
            }
        }
        return round;
    };
    auto noPassword = [&](const Round &round) {
        return !round.errorTexts.join(QLatin1Char('\n')).contains(Password);
    };

    for (int i = 0; i < 3; ++i) {
        send();
        QCOMPARE(collect().rows, 16);
    }

    // Stopped with lookups in flight: each still gets an answer.
    send();
    QVERIFY2(postgres.stop(), qPrintable(postgres.error()));
    const Round during = collect();
    QCOMPARE(during.silent, 0);
    QCOMPARE(during.rows + during.errors, 16);
    QVERIFY(noPassword(during));

    // While it is down every lookup is an error that says why.
    for (int i = 0; i < 3; ++i) {
        send();
        const Round down = collect();
        QCOMPARE(down.errors, 16);
        if (i == 0)
            qInfo("while the database is down: %s", qPrintable(down.errorTexts.first()));
        QVERIFY2(noPassword(down), qPrintable(down.errorTexts.join(QLatin1Char('\n'))));
        for (const QString &text : down.errorTexts)
            QVERIFY2(text.startsWith(QLatin1String("Cannot connect to postgresql://postgres:***@")),
                     qPrintable(text));
    }

    // Back on the same port: the server serves again, with no restart of its own.
    QVERIFY2(postgres.start(), qPrintable(postgres.error()));
    Round after;
    for (int i = 0; i < 20 && after.rows < 16; ++i) {
        send();
        after = collect();
        QCOMPARE(after.silent, 0);
        QVERIFY(noPassword(after));
    }
    QCOMPARE(after.rows, 16);
    QCOMPARE(server.processId(), pid);
    // Every station, in the same connection it had all along.
    send();
    QCOMPARE(collect().rows, 16);

    server.stop();
    QVERIFY2(!server.log().contains(Password), qPrintable(server.log()));
}

QTEST_GUILESS_MAIN(TestFaultsPostgres)
#include "test_faults_postgres.moc"
