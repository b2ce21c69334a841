// tessel-apserver against clients that misbehave: absurd frame lengths,
// garbage, half frames, a client that drips one byte at a time, a thousand
// idle connections, a client that hangs up in the middle of a large answer,
// and bad database files at start. Throughout, a well-behaved station goes on
// getting its answers, and nothing a bad client did stays behind on the server.
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/process_probe.h"
#include "tests/support/wire_client.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>
#include <memory>

namespace {

const QString Fixture = QStringLiteral(R"sql(
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (1, '70-0001');
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (2, '70-0002');
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, UPDATE_TIME) VALUES ('UNIT-1', 'MB-1', 1, '2024-03-05 14:07:09');
)sql");

const QString Lookup =
    QStringLiteral("SELECT k.ITEM_PART_SN, p.PART_NO FROM G_SN_KEYPARTS k "
                   "JOIN SYS_PART p ON p.PART_ID = k.ITEM_PART_ID WHERE k.SERIAL_NUMBER = ?");
const QStringList LookupRows{QStringLiteral("'MB-1'|'70-0001'")};

// About 12 MB of answer: far more than any socket buffer holds.
const QString LargeAnswer = QStringLiteral(
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) "
    "SELECT x, printf('%0100d', x) FROM c");

QByteArray header(quint32 length) {
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian<quint32>(length, bytes.data());
    return bytes;
}

QByteArray frameOf(const QByteArray &body) {
    return header(quint32(body.size())) + body;
}

// A station that only does what it should: hello, then lookups.
class Bystander {
  public:
    explicit Bystander(quint16 port) : client_(port) { client_.hello(); }
    // One lookup; true when it came back right.
    bool lookUp() {
        return rowLines(client_.query(Lookup, {QStringLiteral("UNIT-1")})) == LookupRows;
    }

  private:
    WireClient client_;
};

// Waits, within a bound, until the server holds no more sockets than before.
bool socketsBackTo(qint64 pid, int baseline) {
    QDeadlineTimer deadline(10000);
    while (openSocketCount(pid) > baseline) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

} // namespace

class TestAbuseApserver : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();

    void absurdLengthIsRefusedBeforeAllocating_data();
    void absurdLengthIsRefusedBeforeAllocating();
    void badClientsAreCutOffWhileOthersAreServed_data();
    void badClientsAreCutOffWhileOthersAreServed();
    void idleConnectionsStayOpenUnderLoad();
    void clientGoneMidAnswerCostsNothing();

    void unusableSqliteFileStopsTheStart_data();
    void unusableSqliteFileStopsTheStart();
    void listensOnLoopbackByDefault();
    void passwordStaysOutOfEveryText_data();
    void passwordStaysOutOfEveryText();

    void answerPastItsLimitIsRefusedEarly_data();
    void answerPastItsLimitIsRefusedEarly();
    void halfClosedClientGetsEveryAnswer_data();
    void halfClosedClientGetsEveryAnswer();
    void onePeerCannotHoldEveryWorker();
    void clientGoneMidQueryFreesItsWorker_data();
    void clientGoneMidQueryFreesItsWorker();
    void manyPlaceholdersHoldNoStationUp();
    void largeRequestArrivesWhole();
    void memoryIsGivenBackAfterLargeAnswers();

  private:
    QTemporaryDir dir_;
    QString dbSpec_;
    std::unique_ptr<ApserverProcess> server_;
};

// A partial frame may take 2 s at most; an idle connection has no limit.
// Room for the large answer in a sanitizer build.
// clang-format off
const QStringList ServerArgs{
    QStringLiteral("--workers"), QStringLiteral("4"),
    QStringLiteral("--statement-timeout"), QStringLiteral("60000"),
    QStringLiteral("--frame-timeout"), QStringLiteral("2000"),
    QStringLiteral("--allow-other-queries")};
// clang-format on

void TestAbuseApserver::initTestCase() {
    QVERIFY(dir_.isValid());
    dbSpec_ = createSqliteDatabase(dir_.filePath(QStringLiteral("plant.db")), Fixture);
    server_ = std::make_unique<ApserverProcess>(dbSpec_, ServerArgs);
    QVERIFY(server_->start());
}

void TestAbuseApserver::absurdLengthIsRefusedBeforeAllocating_data() {
    QTest::addColumn<quint32>("length");
    // clang-format off
    QTest::newRow("4 GiB - 1") << 0xFFFFFFFFu;
    QTest::newRow("2 GiB") << 0x80000000u;
    QTest::newRow("one byte over the default limit") << quint32(16 * 1024 * 1024 + 1);
    // clang-format on
}

void TestAbuseApserver::absurdLengthIsRefusedBeforeAllocating() {
    QFETCH(quint32, length);
    // The default limit, as a plant runs it.
    ApserverProcess server(dbSpec_, {QStringLiteral("--allow-other-queries")});
    QVERIFY(server.start());
    const qint64 before = residentKiB(server.processId());
    if (before < 0)
        QSKIP("no resident memory figure on this platform");

    WireClient client(server.port());
    client.hello();
    // The header and a first slice of the promised body.
    client.sendRaw(header(length) + QByteArray(64 * 1024, 'x'));
    const QCborMap answer = client.receive();
    QCOMPARE(wire::messageType(answer), wire::type::Error);
    QCOMPARE(wire::errorText(answer),
             QStringLiteral("Frame of %1 bytes exceeds the limit of 16777216 bytes").arg(length));
    QVERIFY(client.closedByServer());
    // Nothing near the promised size was set aside for it.
    QVERIFY2(
        residentKiB(server.processId()) - before < 8 * 1024,
        qPrintable(
            QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(residentKiB(server.processId()))));
    QVERIFY(Bystander(server.port()).lookUp());
}

void TestAbuseApserver::badClientsAreCutOffWhileOthersAreServed_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("bytesPerStep"); // 0: all at once
    QTest::addColumn<bool>("hangUpAfterSending");
    QTest::addColumn<QString>("error"); // the answer before the server closes; empty: none

    const QByteArray hello =
        wire::encodeFrame(wire::toCbor(wire::HelloRequest{fixture::ServerGuid, {}}));
    const QByteArray query = wire::encodeFrame(wire::toCbor(
        wire::QueryRequest{fixture::ProviderName, Lookup, {QStringLiteral("UNIT-1")}}));

    // clang-format off
    QTest::newRow("random bytes") << QByteArray("\x00\x00\x00\x05\xde\xad\xbe\xef\x00", 9) << 0
                                  << false << QStringLiteral("Malformed message");
    QTest::newRow("CBOR cut short inside the frame")
        << frameOf(QByteArray::fromHex("a36474797065")) << 0 << false
        << QStringLiteral("Malformed message");
    QTest::newRow("query whose parameters are a map")
        << wire::encodeFrame(QCborMap{{QStringLiteral("type"), QStringLiteral("query")},
                                      {QStringLiteral("provider"), fixture::ProviderName},
                                      {QStringLiteral("sql"), Lookup},
                                      {QStringLiteral("params"), QCborMap{{1, 2}}}})
        << 0 << false << QStringLiteral("Malformed message: field 'params' must be an array");
    QTest::newRow("query with a number as a parameter")
        << wire::encodeFrame(QCborMap{{QStringLiteral("type"), QStringLiteral("query")},
                                      {QStringLiteral("provider"), fixture::ProviderName},
                                      {QStringLiteral("sql"), Lookup},
                                      {QStringLiteral("params"), QCborArray{7}}})
        << 0 << false << QStringLiteral("a parameter must be text or null");
    QTest::newRow("half a frame, then hang up")
        << hello + query.left(query.size() / 2) << 0 << true << QString();
    QTest::newRow("header only, then hang up") << header(500) << 0 << true << QString();
    // Under the frame time-out of 2 s the drip never completes a frame.
    QTest::newRow("one byte every 500 ms")
        << query << 1 << false << QStringLiteral("No complete message within 2000 ms");
    QTest::newRow("half a frame, then silence")
        << query.left(query.size() / 2) << 0 << false
        << QStringLiteral("No complete message within 2000 ms");
    // clang-format on
}

void TestAbuseApserver::badClientsAreCutOffWhileOthersAreServed() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, bytesPerStep);
    QFETCH(bool, hangUpAfterSending);
    QFETCH(QString, error);

    const qint64 pid = server_->processId();
    Bystander bystander(server_->port());
    QVERIFY(bystander.lookUp());
    const int sockets = openSocketCount(pid);

    auto bad = std::make_unique<WireClient>(server_->port());
    QVERIFY(bad->connected());
    if (bytesPerStep == 0) {
        bad->sendRaw(bytes);
    } else {
        // Between drips the bystander looks up; at most 20 drips (10 s).
        for (int i = 0; i < 20 && i * bytesPerStep < bytes.size(); ++i) {
            bad->sendRaw(bytes.mid(i * bytesPerStep, bytesPerStep));
            QVERIFY(bystander.lookUp());
            QTest::qWait(500);
            if (bad->closedByServer(0))
                break;
        }
    }
    if (hangUpAfterSending) {
        bad.reset();
    } else {
        // Lookups go on while the server waits for, or turns away, the bad client.
        for (int i = 0; i < 5; ++i)
            QVERIFY(bystander.lookUp());
        if (!error.isEmpty()) {
            const QCborMap answer = bad->receive(10000);
            QVERIFY2(wire::messageType(answer) == wire::type::Error, qPrintable(describe(answer)));
            QVERIFY2(wire::errorText(answer).contains(error), qPrintable(wire::errorText(answer)));
        }
        QVERIFY(bad->closedByServer(10000));
        bad.reset();
    }
    QVERIFY(bystander.lookUp());
    // The bad client's connection is gone on the server's side too.
    if (sockets >= 0)
        QVERIFY2(
            socketsBackTo(pid, sockets),
            qPrintable(
                QStringLiteral("%1 sockets, %2 before").arg(openSocketCount(pid)).arg(sockets)));
    QVERIFY(Bystander(server_->port()).lookUp());
}

void TestAbuseApserver::idleConnectionsStayOpenUnderLoad() {
    constexpr int Idle = 1000;
    constexpr int Busy = 16;
    if (!raiseOwnOpenFileLimit(Idle + Busy + 200))
        QSKIP("the open file limit does not allow 1000 connections in the test");
    ApserverProcess server(dbSpec_, ServerArgs);
    QVERIFY(server.start());

    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < Idle; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(fixture::Loopback, server.port());
    }
    for (auto &s : idle)
        QVERIFY(s->state() == QAbstractSocket::ConnectedState || s->waitForConnected(10000));

    std::vector<std::unique_ptr<WireClient>> busy;
    for (int i = 0; i < Busy; ++i) {
        busy.push_back(std::make_unique<WireClient>(server.port()));
        QVERIFY(busy.back()->connected());
        QCOMPARE(wire::messageType(busy.back()->hello()), wire::type::Hello);
    }
    // Rounds of 16 lookups in flight at once, past the frame time-out of 2 s.
    const QByteArray lookup = wire::encodeFrame(wire::toCbor(
        wire::QueryRequest{fixture::ProviderName, Lookup, {QStringLiteral("UNIT-1")}}));
    QElapsedTimer elapsed;
    elapsed.start();
    int rounds = 0;
    while (rounds < 20 || elapsed.elapsed() < 3000) {
        for (auto &c : busy)
            c->sendRaw(lookup);
        for (auto &c : busy) {
            const QCborMap answer = c->receive();
            QVERIFY2(rowLines(answer) == LookupRows,
                     qPrintable(describe(answer) + QLatin1Char('\n') + server.log().right(2000)));
        }
        ++rounds;
    }

    // Every idle connection is still open and answers at once.
    const QByteArray ping = wire::encodeFrame(wire::pingRequest());
    for (auto &s : idle) {
        QCOMPARE(s->state(), QAbstractSocket::ConnectedState);
        s->write(ping);
    }
    wire::FrameReader reader;
    for (auto &s : idle) {
        QByteArray received;
        while (received.size() < ping.size() && s->waitForReadyRead(10000))
            received += s->readAll();
        reader.append(received);
        QCborMap message;
        QString error;
        QCOMPARE(reader.next(&message, &error), wire::FrameReader::Status::Ready);
        QCOMPARE(wire::messageType(message), wire::type::Pong);
    }
}

void TestAbuseApserver::clientGoneMidAnswerCostsNothing() {
    const qint64 pid = server_->processId();
    Bystander bystander(server_->port());
    QVERIFY(bystander.lookUp());
    const int sockets = openSocketCount(pid);

    for (int i = 0; i < 5; ++i) {
        QTcpSocket socket;
        socket.connectToHost(fixture::Loopback, server_->port());
        QVERIFY(socket.waitForConnected(10000));
        socket.write(wire::encodeFrame(wire::toCbor(wire::HelloRequest{fixture::ServerGuid, {}})));
        socket.write(wire::encodeFrame(
            wire::toCbor(wire::QueryRequest{fixture::ProviderName, LargeAnswer, {}})));
        // Read until the large answer has begun, then hang up in its middle.
        qint64 received = 0;
        while (received < 256 * 1024 && socket.waitForReadyRead(30000))
            received += socket.readAll().size();
        QVERIFY2(received >= 256 * 1024, "the large answer never began");
        socket.abort();
        QVERIFY(bystander.lookUp());
    }
    if (sockets >= 0)
        QVERIFY(socketsBackTo(pid, sockets));

    // A client that reads the whole answer gets all of it.
    WireClient whole(server_->port());
    whole.hello();
    wire::QueryResult result;
    QString error;
    whole.send(wire::toCbor(wire::QueryRequest{fixture::ProviderName, LargeAnswer, {}}));
    QVERIFY2(wire::fromCbor(whole.receive(120000), &result, &error), qPrintable(error));
    QCOMPARE(result.rows.size(), 100000);
    QCOMPARE(result.rows.last().last(), wire::Cell(QString(94, QLatin1Char('0')) + "100000"));
}

void TestAbuseApserver::unusableSqliteFileStopsTheStart_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // "<dir>": a directory; "<none>": nothing
    QTest::addColumn<QString>("reason");

    QByteArray valid;
    {
        const QString path = dir_.filePath(QStringLiteral("valid.db"));
        createSqliteDatabase(path, Fixture);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        valid = file.readAll();
    }
    QByteArray scrambled = valid;
    for (qsizetype i = 100; i < scrambled.size(); i += 7)
        scrambled[i] = char(scrambled[i] ^ 0x5a);

    // clang-format off
    QTest::newRow("missing") << "missing.db" << QByteArray("<none>") << "not found";
    QTest::newRow("a directory") << "folder.db" << QByteArray("<dir>") << "not found";
    QTest::newRow("not a database")
        << "text.db" << QByteArray(4096, 'x') << "file is not a database";
    QTest::newRow("empty file") << "empty.db" << QByteArray() << "no such table";
    QTest::newRow("cut after the first page")
        << "cut.db" << valid.left(4096) << "database disk image is malformed";
    QTest::newRow("scrambled pages")
        << "scrambled.db" << scrambled << "database disk image is malformed";
    // clang-format on
}

// A station must not meet a server that only fails: a file it cannot serve
// ends the start with a message that names it.
void TestAbuseApserver::unusableSqliteFileStopsTheStart() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    const QString path = dir_.filePath(name);
    if (content == "<dir>") {
        QVERIFY(QDir().mkpath(path));
    } else if (content != "<none>") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
    const ProgramRun run = runApserver({QStringLiteral("--db"), QStringLiteral("sqlite:") + path,
                                        QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    QVERIFY2(run.exitCode != 0 && run.exitCode != -2, qPrintable(run.err));
    QVERIFY2(run.err.contains(path), qPrintable(run.err));
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    QVERIFY2(!run.err.contains(QLatin1String("listening on")), qPrintable(run.err));
}

void TestAbuseApserver::listensOnLoopbackByDefault() {
    QProcess process;
    process.start(qEnvironmentVariable("TESSEL_APSERVER"), {QStringLiteral("--db"), dbSpec_});
    QVERIFY(process.waitForStarted());
    QString err;
    QDeadlineTimer deadline(20000);
    // The line may be the first the server writes.
    static const QRegularExpression listening(QStringLiteral("(^|\n)tessel-apserver: listening"));
    while (!listening.match(err).hasMatch() && !err.contains(QLatin1String("Cannot listen")) &&
           process.state() == QProcess::Running && !deadline.hasExpired()) {
        process.waitForReadyRead(100);
        err += QString::fromUtf8(process.readAllStandardError());
    }
    process.kill();
    process.waitForFinished();
    err += QString::fromUtf8(process.readAllStandardError());
    if (err.contains(QLatin1String("Cannot listen on 127.0.0.1:211")))
        QSKIP(qPrintable(QStringLiteral("port 211 is not available here: ") + err.trimmed()));
    QVERIFY2(err.contains(QLatin1String("tessel-apserver: listening on 127.0.0.1:211\n")),
             qPrintable(err));
}

void TestAbuseApserver::passwordStaysOutOfEveryText_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    const QString url = QStringLiteral("postgresql://tessel:S3cret-PW@127.0.0.1:1/plant");
    // clang-format off
    QTest::newRow("with --help") << QStringList{QStringLiteral("--db"), url,
                                                QStringLiteral("--help")}
                                 << 0;
    QTest::newRow("help first") << QStringList{QStringLiteral("--help"), QStringLiteral("--db"),
                                               url}
                                << 0;
    // Without --init-demo an unreachable database is served anyway.
    QTest::newRow("nobody listens")
        << QStringList{QStringLiteral("--db"), url, QStringLiteral("--init-demo")} << 1;
    QTest::newRow("in the query part")
        << QStringList{QStringLiteral("--db"),
                       QStringLiteral("postgresql://tessel@127.0.0.1:1/plant?password=S3cret-PW"),
                       QStringLiteral("--init-demo")}
        << 1;
    QTest::newRow("bad port") << QStringList{QStringLiteral("--db"),
                                             QStringLiteral(
                                                 "postgresql://tessel:S3cret-PW@h:x/plant")}
                              << 2;
    QTest::newRow("no database name")
        << QStringList{QStringLiteral("--db"), QStringLiteral("postgresql://tessel:S3cret-PW@h/")}
        << 2;
    QTest::newRow("password as a stray argument")
        << QStringList{QStringLiteral("--db"), url, QStringLiteral("S3cret-PW")} << 2;
    QTest::newRow("bad option next to it")
        << QStringList{QStringLiteral("--db"), url, QStringLiteral("--workers=S3cret-PW")} << 2;
    // clang-format on
}

void TestAbuseApserver::passwordStaysOutOfEveryText() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QProcess process;
    process.start(qEnvironmentVariable("TESSEL_APSERVER"), args);
    QVERIFY(process.waitForFinished(30000));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY(!(out + err).trimmed().isEmpty());
    QVERIFY2(!out.contains(QLatin1String("S3cret")), qPrintable(out));
    QVERIFY2(!err.contains(QLatin1String("S3cret")), qPrintable(err));
}

namespace {

// For the tests below, which send SQL of their own.
const QStringList OtherQueriesArgs{QStringLiteral("--allow-other-queries"),
                                   QStringLiteral("--workers"), QStringLiteral("4"),
                                   QStringLiteral("--statement-timeout"), QStringLiteral("60000")};

bool longTests() {
    return qEnvironmentVariableIntValue("TESSEL_LONG_TESTS") == 1;
}

// A count of rows of about 200 kB each, as hex text.
QString wideRows(int rows) {
    return QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                          "WHERE x < %1) SELECT x, hex(zeroblob(100000)) FROM c")
        .arg(rows);
}

} // namespace

void TestAbuseApserver::answerPastItsLimitIsRefusedEarly_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("attackers");
    // clang-format off
    QTest::newRow("wide rows") << QStringList{} << wideRows(600) << wire::DefaultMaxFrame << 1;
    QTest::newRow("many narrow rows") << QStringList{}
        << QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                          "WHERE x < 1000000) SELECT x, printf('%0100d', x) FROM c")
        << wire::DefaultMaxFrame << 1;
    QTest::newRow("a lower --max-answer") << QStringList{QStringLiteral("--max-answer"), QStringLiteral("1000000")}
        << LargeAnswer << qint64(1000000) << 1;
    if (longTests())
        QTest::newRow("eight at once, 20 GB each") << QStringList{} << wideRows(100000)
            << wire::DefaultMaxFrame << 8;
    // clang-format on
}

void TestAbuseApserver::answerPastItsLimitIsRefusedEarly() {
    QFETCH(QStringList, args);
    QFETCH(QString, sql);
    QFETCH(qint64, limit);
    QFETCH(int, attackers);
    ApserverProcess server(dbSpec_, OtherQueriesArgs + args);
    QVERIFY(server.start());
    const qint64 before = residentKiB(server.processId());
    if (before < 0)
        QSKIP("no resident memory figure on this platform");

    for (const QCborMap &answer : answersOfMany(server.port(), attackers, sql, 120000)) {
        QCOMPARE(wire::messageType(answer), wire::type::Error);
        QVERIFY2(
            wire::errorText(answer).startsWith(
                QStringLiteral("Answer too large: it passed the limit of %1 bytes").arg(limit)),
            qPrintable(wire::errorText(answer)));
    }
    const qint64 peak = peakResidentKiB(server.processId());
    qInfo("server RSS %lld KiB before, peak %lld KiB", before, peak);
#ifndef __SANITIZE_ADDRESS__
    // Rows are held as UTF-16 text up to the limit, each attacker's own.
    QVERIFY2(peak - before < attackers * (4 * limit / 1024 + 32 * 1024),
             qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(peak)));
#else
    // AddressSanitizer keeps freed memory aside (its quarantine): no figure holds.
#endif
    QVERIFY(Bystander(server.port()).lookUp());
}

namespace {

QByteArray queryFrame(const QString &sql, const QList<wire::Cell> &params = {}) {
    return wire::encodeFrame(
        wire::toCbor(wire::QueryRequest{QStringLiteral("DspQryTemp1"), sql, params}));
}

// Runs until the statement time-out stops it.
const QString Endless = QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                       "FROM c) SELECT count(*) FROM c");

} // namespace

void TestAbuseApserver::halfClosedClientGetsEveryAnswer_data() {
    QTest::addColumn<QByteArray>("requests");
    QTest::addColumn<QStringList>("answers"); // message types, "rows:N" for a result
    const QByteArray hello = wire::encodeFrame(wire::toCbor(
        wire::HelloRequest{QStringLiteral("{AF550BF4-3BA4-415D-B1F3-E2F7C8ADE30C}"), {}}));
    const QByteArray lookup = queryFrame(Lookup, {QStringLiteral("UNIT-1")});
    // clang-format off
    QTest::newRow("hello and a lookup") << hello + lookup
        << QStringList{QStringLiteral("hello"), QStringLiteral("rows:1")};
    QTest::newRow("three lookups sent ahead") << hello + lookup + lookup + lookup
        << QStringList{QStringLiteral("hello"), QStringLiteral("rows:1"), QStringLiteral("rows:1"),
                       QStringLiteral("rows:1")};
    QTest::newRow("a large answer") << hello + queryFrame(LargeAnswer) + lookup
        << QStringList{QStringLiteral("hello"), QStringLiteral("rows:100000"),
                       QStringLiteral("rows:1")};
    QTest::newRow("a partial request after the last one") << hello + lookup + lookup.left(10)
        << QStringList{QStringLiteral("hello"), QStringLiteral("rows:1")};
    // clang-format on
}

void TestAbuseApserver::halfClosedClientGetsEveryAnswer() {
    QFETCH(QByteArray, requests);
    QFETCH(QStringList, answers);
    ApserverProcess server(dbSpec_, OtherQueriesArgs);
    QVERIFY(server.start());
    // It failed one time in two, depending on when the end of the stream came.
    for (int attempt = 0; attempt < 10; ++attempt) {
        WireClient client(server.port());
        QVERIFY(client.connected());
        client.sendRaw(requests);
        QVERIFY(client.shutdownSending());

        // The server closes when it has answered; the time-out only bounds a
        // stall, and a loaded machine takes long over the large answer.
        QStringList got;
        for (QCborMap message; !(message = client.receive(120000)).isEmpty();) {
            wire::QueryResult result;
            QString error;
            got << (wire::fromCbor(message, &result, &error)
                        ? QStringLiteral("rows:%1").arg(result.rows.size())
                        : wire::messageType(message));
        }
        QCOMPARE(got, answers);
    }
}

void TestAbuseApserver::onePeerCannotHoldEveryWorker() {
    // The slow statements wait for a lock the test holds, so they run until
    // the test lets them go, however slow the machine is. PostgreSQL: a
    // SQLite lock covers the whole file and would hold the lookup too.
    TESSEL_REQUIRE_POSTGRES();
    const QString spec = createPostgresDatabase(Fixture);
    const QString adminName = QStringLiteral("peer-limit-admin");
    {
        QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), adminName);
        const QUrl adminUrl(qEnvironmentVariable("TESSEL_TEST_PG"));
        admin.setHostName(adminUrl.host());
        admin.setPort(adminUrl.port(5432));
        admin.setUserName(adminUrl.userName());
        admin.setPassword(adminUrl.password());
        admin.setDatabaseName(QUrl(spec).path().mid(1));
        QVERIFY2(admin.open(), qPrintable(admin.lastError().text()));
        QSqlQuery lock(admin);
        QVERIFY2(lock.exec(QStringLiteral("SELECT pg_advisory_lock(19)")),
                 qPrintable(lock.lastError().text()));

        // Four workers, so one station address may have three requests
        // running; a statement time-out longer than any wait below.
        ApserverProcess server(spec, OtherQueriesArgs);
        QVERIFY(server.start());
        std::vector<std::unique_ptr<WireClient>> slow;
        for (int i = 0; i < 6; ++i) {
            slow.push_back(std::make_unique<WireClient>(server.port()));
            slow.back()->hello();
            slow.back()->sendRaw(
                queryFrame(QStringLiteral("SELECT pg_advisory_xact_lock_shared(19) IS NULL AS n")));
        }
        QTRY_VERIFY_WITH_TIMEOUT(advisoryLockWaiters(admin) >= 3, 30000);

        // Another station, at another address, is served while they all wait.
        WireClient other(server.port(), QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(other.connected());
        other.hello();
        QCOMPARE(rowLines(other.query(Lookup, {QStringLiteral("UNIT-1")})), LookupRows);
        QCOMPARE(advisoryLockWaiters(admin), 3);
        for (auto &s : slow)
            QVERIFY2(s->receive(50).isEmpty(),
                     "a slow statement ended before the lookup was served");

        // The ones over the limit waited their turn instead of being refused.
        QVERIFY(lock.exec(QStringLiteral("SELECT pg_advisory_unlock(19)")));
        for (auto &s : slow) {
            const QCborMap answer = s->receive(30000);
            QVERIFY2(resultRows(answer) == 1, qPrintable(describe(answer)));
        }
        admin.close();
    }
    QSqlDatabase::removeDatabase(adminName);
}

void TestAbuseApserver::clientGoneMidQueryFreesItsWorker_data() {
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("endless"); // a statement that would hold its worker for a minute
    QTest::newRow("SQLite") << false << Endless;
    QTest::newRow("PostgreSQL") << true << QStringLiteral("SELECT 1 FROM pg_sleep(60)");
}

void TestAbuseApserver::clientGoneMidQueryFreesItsWorker() {
    QFETCH(bool, postgres);
    QFETCH(QString, endless);
    if (postgres)
        TESSEL_REQUIRE_POSTGRES();
    // One worker, and a statement that would hold it for a minute.
    ApserverProcess server(postgres ? createPostgresDatabase(Fixture) : dbSpec_,
                           {QStringLiteral("--allow-other-queries"), QStringLiteral("--workers"),
                            QStringLiteral("1"), QStringLiteral("--statement-timeout"),
                            QStringLiteral("60000")});
    QVERIFY(server.start());
    WireClient gone(server.port());
    gone.hello();
    gone.sendRaw(queryFrame(endless));
    QTest::qWait(300);
    gone.hangUpWithReset();

    WireClient next(server.port());
    next.hello();
    next.send(wire::toCbor(
        wire::QueryRequest{QStringLiteral("DspQryTemp1"), Lookup, {QStringLiteral("UNIT-1")}}));
    QCOMPARE(rowLines(next.receive(10000)), LookupRows);
    QTRY_VERIFY2_WITH_TIMEOUT(
        server.log().contains(QLatin1String("Statement cancelled: the station went")),
        qPrintable(server.log()), 5000);
}

// Preparing a text costs time that grows with its placeholders (with their
// square when Qt rewrote them), and no statement time-out stops a prepare.
void TestAbuseApserver::manyPlaceholdersHoldNoStationUp() {
    ApserverProcess server(dbSpec_,
                           {QStringLiteral("--allow-other-queries"),
                            QStringLiteral("--statement-timeout"), QStringLiteral("1000")});
    QVERIFY(server.start());
    auto inList = [](int placeholders, const QString &mark) {
        QStringList marks(placeholders, mark);
        return QStringLiteral("SELECT 1 AS n WHERE '1' IN (%1)").arg(marks.join(QLatin1Char(',')));
    };
    WireClient large(server.port());
    large.hello();
    large.sendRaw(queryFrame(inList(40000, QStringLiteral("?1")), {QStringLiteral("1")}));
    WireClient other(server.port());
    QCOMPARE(wire::messageType(other.request(wire::pingRequest())), QStringLiteral("pong"));
    QCOMPARE(wire::errorText(large.receive()),
             QStringLiteral("Too many placeholders: 40000, at most 1000 on SQLite"));
    // Up to the bound, a text is served.
    const QCborMap bounded = large.query(inList(1000, QStringLiteral("?")),
                                         QList<wire::Cell>(1000, QStringLiteral("1")));
    QVERIFY2(!isError(bounded), qPrintable(describe(bounded)));
    QCOMPARE(resultRows(bounded), 1);
}

// A request larger than what is read ahead while a query runs.
void TestAbuseApserver::largeRequestArrivesWhole() {
    ApserverProcess server(dbSpec_, OtherQueriesArgs);
    QVERIFY(server.start());
    WireClient client(server.port());
    client.hello();
    const QString sql = QStringLiteral("SELECT 1 AS n -- ") + QString(3000000, QLatin1Char('x'));
    QCOMPARE(resultRows(client.query(sql)), 1);
    QCOMPARE(resultRows(client.query(sql)), 1);
}

// After large answers have gone out the allocator hands the memory back.
void TestAbuseApserver::memoryIsGivenBackAfterLargeAnswers() {
#ifdef __SANITIZE_ADDRESS__
    QSKIP("AddressSanitizer keeps freed memory aside");
#else
    ApserverProcess server(dbSpec_, OtherQueriesArgs);
    QVERIFY(server.start());
    QVERIFY(Bystander(server.port()).lookUp());
    const qint64 idle = residentKiB(server.processId());
    if (idle < 0)
        QSKIP("no resident memory figure on this platform");
    // About 13 MiB each, eight at once, three times.
    const QString large = QStringLiteral(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 120000) "
        "SELECT x, printf('%0100d', x) FROM c");
    for (int round = 0; round < 3; ++round) {
        for (const QCborMap &answer : answersOfMany(server.port(), 8, large, 120000))
            QCOMPARE(resultRows(answer), 120000);
    }
    const qint64 peak = peakResidentKiB(server.processId());
    QTRY_VERIFY2_WITH_TIMEOUT(residentKiB(server.processId()) <= 2 * idle,
                              qPrintable(QStringLiteral("idle %1 KiB, peak %2 KiB, now %3 KiB")
                                             .arg(idle)
                                             .arg(peak)
                                             .arg(residentKiB(server.processId()))),
                              5000);
    qInfo("server RSS idle %lld KiB, peak %lld KiB, after %lld KiB", idle, peak,
          residentKiB(server.processId()));
#endif
}

QTEST_GUILESS_MAIN(TestAbuseApserver)
#include "test_abuse_apserver.moc"
