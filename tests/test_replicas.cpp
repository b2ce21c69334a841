// tessel-apserver on a primary and its streaming standby (scripts/postgres.sh
// makes both), connected with both hosts and target_session_attrs=
// prefer-standby: the standby serves the lookups, the primary takes over
// under load when the standby stops, and the server goes back to the standby
// once its connections are made anew. The cases run in order, each starting
// where the one before left the standby.
#include "tests/support/apserver_process.h"
#include "tests/support/wire_client.h"
#include "vpd/lookups.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>
#include <QtTest>
#include <memory>
#include <vector>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {

const QString Fixture = QStringLiteral(R"sql(
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (2, '70-1001-BP');
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, UPDATE_TIME) VALUES ('UNIT-1', '2BP0001', 2, '2026-03-07 09:05:00');
)sql");
const QString Serial = QStringLiteral("2BP0001");
const QStringList LookupRows{
    QStringLiteral("'[Backplane]'|NULL|NULL|'70-1001-BP'|'2BP0001'|'2026/03/07-09:05'|NULL")};
constexpr int Stations = 8;
// Generous: the machine running the suite may be busy with other builds.
constexpr int WaitMs = 120000;

bool standbyConfigured() {
    return !qEnvironmentVariableIsEmpty("TESSEL_TEST_PG_STANDBY") &&
           !qEnvironmentVariableIsEmpty("TESSEL_PG_STANDBY_DIR");
}

// One value from a fresh admin connection; a null QVariant when the server
// cannot be reached or the statement fails.
QVariant scalar(const QString &url, const QString &database, const QString &sql) {
    static int counter = 0;
    const QString name = QStringLiteral("replicas-admin-%1").arg(++counter);
    QVariant value;
    {
        const QUrl admin(url);
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(admin.host());
        db.setPort(admin.port(5432));
        db.setUserName(admin.userName());
        db.setDatabaseName(database);
        db.setConnectOptions(QStringLiteral("connect_timeout=5"));
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(sql) && query.next())
                value = query.value(0);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return value;
}

// pg_ctl on the standby's data folder, as the user that owns it.
QProcess *startPgCtl(const QStringList &args, QObject *parent) {
    const QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql"))
                                     .entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    const QString pgCtl = QStringLiteral("/usr/lib/postgresql/%1/bin/pg_ctl")
                              .arg(versions.value(versions.size() - 1));
    const QString dataDir = qEnvironmentVariable("TESSEL_PG_STANDBY_DIR");
    const QStringList all = QStringList{QStringLiteral("-D"), dataDir} + args;
    auto *process = new QProcess(parent);
    process->setProcessChannelMode(QProcess::MergedChannels);
#ifndef Q_OS_WIN
    if (geteuid() == 0) {
        process->start(QStringLiteral("runuser"),
                       QStringList{QStringLiteral("-u"), QStringLiteral("postgres"),
                                   QStringLiteral("--"), pgCtl} +
                           all);
        return process;
    }
#endif
    process->start(pgCtl, all);
    return process;
}

bool finishedWell(QProcess *process) {
    const bool ok =
        (process->state() == QProcess::NotRunning || process->waitForFinished(WaitMs)) &&
        process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    if (!ok)
        qWarning("pg_ctl: %s", process->readAll().constData());
    return ok;
}

// What a round of lookups, one per station and all in flight at once, got back.
struct Round {
    int rows = 0;
    int silent = 0;
    std::vector<int> errorsOf = std::vector<int>(Stations, 0);
    QStringList errorTexts;
};

} // namespace

class TestReplicas : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void lookupsAreServedByTheStandby();
    void lookupsGoOnAgainstThePrimaryWhenTheStandbyStops();
    void serverReturnsToTheStandbyOnReconnect();
    void cleanupTestCase();

  private:
    // The server's connections to the test database on one PostgreSQL server;
    // -1 when that server cannot be asked.
    int serverConnectionsOn(const QString &adminUrl) const;
    bool waitForServerConnections(const QString &adminUrl, bool some);
    void sendRound();
    void collectRound(Round *round);
    // Rounds of lookups, each checked to be answered with rows: the errors of
    // the first that is not, or nothing.
    QString unansweredInRounds(int rounds);

    QString primary_;
    QString standby_;
    QString database_;
    std::unique_ptr<ApserverProcess> server_;
    std::vector<std::unique_ptr<WireClient>> stations_;
    QByteArray lookup_;
};

void TestReplicas::initTestCase() {
    TESSEL_REQUIRE_POSTGRES();
    if (!standbyConfigured()) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            QFAIL("TESSEL_TEST_PG_STANDBY is not set under CI");
        QSKIP("TESSEL_TEST_PG_STANDBY is not set: no standby (scripts/postgres.sh "
              "start_test_standby)");
    }
    primary_ = qEnvironmentVariable("TESSEL_TEST_PG");
    standby_ = qEnvironmentVariable("TESSEL_TEST_PG_STANDBY");

    const QUrl url(createPostgresDatabase(Fixture));
    database_ = url.path().mid(1);
    QVERIFY(!database_.isEmpty());

    // The standby has the fixture once it has replayed the primary's WAL up
    // to now.
    const QString lsn =
        scalar(primary_, QStringLiteral("postgres"), QStringLiteral("SELECT pg_current_wal_lsn()"))
            .toString();
    QVERIFY(!lsn.isEmpty());
    const QString replayed =
        QStringLiteral("SELECT pg_last_wal_replay_lsn() >= '%1'::pg_lsn").arg(lsn);
    QTRY_VERIFY_WITH_TIMEOUT(scalar(standby_, QStringLiteral("postgres"), replayed).toBool(),
                             WaitMs);

    const QString spec = QStringLiteral("host=127.0.0.1,127.0.0.1 port=%1,%2 dbname=%3 user=%4 "
                                        "target_session_attrs=prefer-standby connect_timeout=10")
                             .arg(QUrl(standby_).port())
                             .arg(QUrl(primary_).port())
                             .arg(database_, url.userName());
    // The station's own lookup text, as the superuser of the test servers.
    server_ = std::make_unique<ApserverProcess>(
        spec, QStringList{QStringLiteral("--workers"), QStringLiteral("4"),
                          QStringLiteral("--accept-privileged-role")});
    QVERIFY(server_->start());
    for (int i = 0; i < Stations; ++i) {
        stations_.push_back(std::make_unique<WireClient>(server_->port()));
        QCOMPARE(wire::messageType(stations_.back()->hello()), wire::type::Hello);
    }
    lookup_ =
        lookupFrame(lookupSql(QStringLiteral("postgresql"), LookupPath::KeyPartLookup), Serial);
}

int TestReplicas::serverConnectionsOn(const QString &adminUrl) const {
    const QVariant count =
        scalar(adminUrl, QStringLiteral("postgres"),
               QStringLiteral("SELECT count(*) FROM pg_stat_activity "
                              "WHERE application_name LIKE 'tessel-apserver%' AND datname = '%1'")
                   .arg(database_));
    return count.isNull() ? -1 : count.toInt();
}

bool TestReplicas::waitForServerConnections(const QString &adminUrl, bool some) {
    QDeadlineTimer deadline(WaitMs);
    while (!deadline.hasExpired()) {
        const int count = serverConnectionsOn(adminUrl);
        if (some ? count > 0 : count == 0)
            return true;
        QThread::msleep(100);
    }
    return false;
}

void TestReplicas::sendRound() {
    for (auto &s : stations_)
        s->sendRaw(lookup_);
}

void TestReplicas::collectRound(Round *round) {
    for (int i = 0; i < Stations; ++i) {
        const QCborMap answer = stations_[i]->receive(WaitMs);
        if (rowLines(answer) == LookupRows) {
            ++round->rows;
        } else if (wire::messageType(answer) == wire::type::Error) {
            ++round->errorsOf[i];
            round->errorTexts << wire::errorText(answer);
        } else {
            ++round->silent;
        }
    }
}

QString TestReplicas::unansweredInRounds(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        Round round;
        sendRound();
        collectRound(&round);
        if (round.rows != Stations)
            return QStringLiteral("round %1: %2 of %3 answered; %4")
                .arg(i + 1)
                .arg(round.rows)
                .arg(Stations)
                .arg(round.errorTexts.join(QLatin1Char('\n')));
    }
    return {};
}

void TestReplicas::lookupsAreServedByTheStandby() {
    const QString unanswered = unansweredInRounds(5);
    QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered));
    QVERIFY(serverConnectionsOn(standby_) > 0);
    QCOMPARE(serverConnectionsOn(primary_), 0);
}

void TestReplicas::lookupsGoOnAgainstThePrimaryWhenTheStandbyStops() {
    // Fast shutdown ends the standby's sessions, lookups in flight included.
    QProcess *stop = startPgCtl({QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-w"),
                                 QStringLiteral("stop")},
                                this);
    Round total;
    int rounds = 0;
    QDeadlineTimer deadline(WaitMs);
    // Lookups all through the shutdown, then some more on the primary.
    for (int after = 0; after < 10 && !deadline.hasExpired(); ++rounds) {
        if (stop->state() == QProcess::NotRunning)
            ++after;
        sendRound();
        collectRound(&total);
        stop->waitForFinished(1);
    }
    QVERIFY(finishedWell(stop));
    qInfo("%d rounds of %d lookups while the standby stopped: %d errors", rounds, Stations,
          int(total.errorTexts.size()));
    QCOMPARE(total.silent, 0);
    // A lookup whose connection went before any row came is run once more,
    // on the primary: the stations see no error at all.
    QVERIFY2(total.errorTexts.isEmpty(), qPrintable(total.errorTexts.join(QLatin1Char('\n'))));
    QCOMPARE(total.rows, rounds * Stations);

    QCOMPARE(serverConnectionsOn(standby_), -1);
    QVERIFY(serverConnectionsOn(primary_) > 0);
}

void TestReplicas::serverReturnsToTheStandbyOnReconnect() {
    QProcess *start = startPgCtl({QStringLiteral("-l"),
                                  QDir(qEnvironmentVariable("TESSEL_PG_STANDBY_DIR"))
                                      .filePath(QStringLiteral("../standby.log")),
                                  QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("120"),
                                  QStringLiteral("start")},
                                 this);
    QVERIFY(finishedWell(start));
    QTRY_VERIFY_WITH_TIMEOUT(
        scalar(standby_, QStringLiteral("postgres"), QStringLiteral("SELECT pg_is_in_recovery()"))
            .toBool(),
        WaitMs);

    // Connections stay where they are until they are lost: end the server's
    // sessions on the primary, as a failover or a restart would.
    const QVariant ended =
        scalar(primary_, QStringLiteral("postgres"),
               QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                              "WHERE application_name LIKE 'tessel-apserver%' AND datname = '%1'")
                   .arg(database_));
    QVERIFY(ended.toInt() > 0);
    QVERIFY(waitForServerConnections(primary_, false));

    // The next lookups find their connections gone, reconnect, and are answered.
    const QString unanswered = unansweredInRounds(5);
    QVERIFY2(unanswered.isEmpty(), qPrintable(unanswered));
    QVERIFY(serverConnectionsOn(standby_) > 0);
    QCOMPARE(serverConnectionsOn(primary_), 0);
}

void TestReplicas::cleanupTestCase() {
    stations_.clear();
    if (server_)
        server_->stop();
    // The standby is left running for the rest of the suite, whatever failed.
    if (standbyConfigured() &&
        scalar(standby_, QStringLiteral("postgres"), QStringLiteral("SELECT 1")).isNull()) {
        QProcess *start = startPgCtl({QStringLiteral("-l"),
                                      QDir(qEnvironmentVariable("TESSEL_PG_STANDBY_DIR"))
                                          .filePath(QStringLiteral("../standby.log")),
                                      QStringLiteral("-w"), QStringLiteral("start")},
                                     this);
        finishedWell(start);
    }
}

QTEST_GUILESS_MAIN(TestReplicas)
#include "test_replicas.moc"
