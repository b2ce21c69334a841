// The station's one remote dataset and its link, against a real tessel-apserver:
// reading rows, NULL against empty text, the error texts, and a link that
// breaks and comes back.
#include "dblink/remote_query.h"
#include "station/data_source.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_texts.h"
#include "wire/frame.h"
#include "wire/server_object_names.h"

#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>
#include <memory>
#include <thread>

namespace {

// Three boards of one unit: a part number, an empty part number and (the part
// table lacks part 3) none at all. A record with an empty serial shows that an
// empty scan matches nothing.
const QString Fixture = QStringLiteral(R"sql(
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (1, '70-0001');
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (2, '');
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID) VALUES ('UNIT-1', 'MB-1', 1);
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID) VALUES ('UNIT-1', 'BP-1', 2);
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID) VALUES ('UNIT-1', 'XX-1', 3);
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID) VALUES ('', 'ORPHAN', 1);
)sql");

const QString BoardsOfUnit = QStringLiteral(R"sql(
SELECT k.ITEM_PART_SN AS "ITEM_PART_SN", p.PART_NO AS "PART_NO"
  FROM G_SN_KEYPARTS k
  LEFT JOIN SYS_PART p ON p.PART_ID = k.ITEM_PART_ID
 WHERE k.SERIAL_NUMBER = ?
 ORDER BY k.ITEM_PART_SN
)sql");

const QString ClosedText =
    QStringLiteral("ClientDataSet1: Cannot perform this operation on a closed dataset");

#ifdef Q_OS_WIN
const QString RefusedText = QStringLiteral(
    "Windows socket error: No connection could be made because the target machine actively "
    "refused it (10061), on API 'connect'");
#else
const QString RefusedText =
    QStringLiteral("Windows socket error: Connection refused (111), on API 'connect'");
#endif

std::unique_ptr<SocketConnection> linkTo(quint16 port) {
    return std::make_unique<SocketConnection>(fixture::Loopback, port, fixture::ServerGuid,
                                              fixture::ServerName);
}

// Runs call and returns the Error it throws; fails the test when it throws none.
template <typename Call> Error errorOf(Call call) {
    try {
        call();
    } catch (const Error &e) {
        return e;
    }
    return Error(QStringLiteral("none"), QStringLiteral("no error was raised"));
}

QStringList partNumbersOf(const wire::QueryResult &result) {
    QStringList cells;
    for (const wire::Row &row : result.rows)
        cells << (row.at(1) ? QStringLiteral("'%1'").arg(*row.at(1)) : QStringLiteral("NULL"));
    return cells;
}

} // namespace

class TestRemoteQuery : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();

    void readsEveryRowAndKeepsTheLastCurrent_data();
    void readsEveryRowAndKeepsTheLastCurrent();
    void emptyResultIsEofAtOnce();
    void missingColumnNamesTheDataset();
    void closedQueryRefusesReads();
    void databaseErrorCarriesServerTextAndLeavesQueryClosed();
    void gridShowsTheOpenResult();

    void serverDownGivesTheConnectError();
    void serverRestartedBetweenOpensReconnects();
    void linkLostWhileIdleWaitsForTheNextOpen();
    void brokenAnswerIsAReadErrorWithItsReasonLogged_data();
    void brokenAnswerIsAReadErrorWithItsReasonLogged();
    void unknownServerObjectIsRefused();

  private:
    struct Backend {
        std::unique_ptr<ApserverProcess> server;
        std::unique_ptr<SocketConnection> link;
        std::unique_ptr<RemoteQuery> query;
    };
    Backend start(const QString &dbSpec);

    QTemporaryDir dir_;
    QString sqliteSpec_;
    Backend sqlite_;
};

TestRemoteQuery::Backend TestRemoteQuery::start(const QString &dbSpec) {
    Backend b;
    b.server = std::make_unique<ApserverProcess>(
        dbSpec, QStringList{QStringLiteral("--allow-other-queries")});
    if (!b.server->start())
        return b;
    b.link = linkTo(b.server->port());
    b.query = std::make_unique<RemoteQuery>(b.link.get(), wire::ProviderName);
    return b;
}

void TestRemoteQuery::initTestCase() {
    QVERIFY(dir_.isValid());
    sqliteSpec_ = createSqliteDatabase(dir_.filePath(QStringLiteral("plant.db")), Fixture);
    sqlite_ = start(sqliteSpec_);
    QVERIFY(sqlite_.query);
    sqlite_.link->Open();
}

void TestRemoteQuery::readsEveryRowAndKeepsTheLastCurrent_data() {
    QTest::addColumn<QString>("dialect");
    // clang-format off
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
    // clang-format on
}

void TestRemoteQuery::readsEveryRowAndKeepsTheLastCurrent() {
    QFETCH(QString, dialect);
    Backend postgres;
    RemoteQuery *query = sqlite_.query.get();
    SocketConnection *link = sqlite_.link.get();
    if (dialect == QLatin1String("postgresql")) {
        TESSEL_REQUIRE_POSTGRES();
        postgres = start(createPostgresDatabase(Fixture));
        QVERIFY(postgres.query);
        query = postgres.query.get();
        link = postgres.link.get();
    }
    QSignalSpy activeChanges(query, &RemoteQuery::activeChanged);

    query->Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    QVERIFY(query->Active());
    QCOMPARE(link->dialect(), dialect);
    // NULL and empty text stay apart on the wire and both read as empty text.
    QCOMPARE(partNumbersOf(query->result()), (QStringList{"''", "'70-0001'", "NULL"}));
    QCOMPARE(query->RecordCount(), 3);

    QStringList walked;
    for (; !query->Eof(); query->Next())
        walked << query->FieldByName(QStringLiteral("ITEM_PART_SN")).AsString() + QLatin1Char('=') +
                      query->FieldByName(QStringLiteral("PART_NO")).AsString();
    QCOMPARE(walked, (QStringList{"BP-1=", "MB-1=70-0001", "XX-1="}));

    // Past the end the last row stays current, however often Next is called.
    query->Next();
    QVERIFY(query->Eof());
    QCOMPARE(query->FieldByName(QStringLiteral("ITEM_PART_SN")).AsString(), "XX-1");
    QCOMPARE(query->currentRow(), 2);

    // Opening again starts over at the first row; an empty serial is no match
    // for a record whose serial is empty.
    query->Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    QCOMPARE(query->FieldByName(QStringLiteral("ITEM_PART_SN")).AsString(), "BP-1");
    query->Open(BoardsOfUnit, QString());
    QCOMPARE(query->RecordCount(), 0);

    query->Close();
    QVERIFY(!query->Active());
    QCOMPARE(activeChanges.size(), 6);
    QCOMPARE(activeChanges.last().first().toBool(), false);
}

void TestRemoteQuery::emptyResultIsEofAtOnce() {
    RemoteQuery &query = *sqlite_.query;
    query.Open(BoardsOfUnit, QStringLiteral("NO-SUCH-UNIT"));
    QVERIFY(query.Active());
    QCOMPARE(query.RecordCount(), 0);
    QVERIFY(query.Eof());
    query.Next();
    QVERIFY(query.Eof());
    // A known column of no row reads as empty text.
    QCOMPARE(query.FieldByName(QStringLiteral("PART_NO")).AsString(), QString());
    query.Close();
}

void TestRemoteQuery::missingColumnNamesTheDataset() {
    RemoteQuery &query = *sqlite_.query;
    query.Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    const Error e = errorOf([&] { query.FieldByName(QStringLiteral("SAS64_MAC")); });
    QCOMPARE(e.typeName(), "EDatabaseError");
    QCOMPARE(e.message(), "ClientDataSet1: Field 'SAS64_MAC' not found");
    // The dataset is still usable afterwards.
    QVERIFY(query.Active());
    QCOMPARE(query.FieldByName(QStringLiteral("PART_NO")).AsString(), QString());
    query.Close();

    query.setObjectName(QStringLiteral("OtherSet"));
    query.Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    QCOMPARE(errorOf([&] { query.FieldByName(QStringLiteral("X")); }).message(),
             "OtherSet: Field 'X' not found");
    query.Close();
    query.setObjectName(QStringLiteral("ClientDataSet1"));
}

void TestRemoteQuery::closedQueryRefusesReads() {
    RemoteQuery &query = *sqlite_.query;
    QSignalSpy activeChanges(&query, &RemoteQuery::activeChanged);
    query.Close(); // closing a closed query does nothing
    QCOMPARE(activeChanges.size(), 0);

    for (const Error &e : {errorOf([&] { query.RecordCount(); }), errorOf([&] { query.Eof(); }),
                           errorOf([&] { query.Next(); }),
                           errorOf([&] { query.FieldByName(QStringLiteral("PART_NO")); })}) {
        QCOMPARE(e.typeName(), "EDatabaseError");
        QCOMPARE(e.message(), ClosedText);
    }
}

void TestRemoteQuery::databaseErrorCarriesServerTextAndLeavesQueryClosed() {
    RemoteQuery &query = *sqlite_.query;
    query.Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    const Error e = errorOf([&] {
        query.Open(QStringLiteral("SELECT * FROM NO_SUCH_TABLE WHERE 1 = ?"), QStringLiteral("x"));
    });
    QCOMPARE(e.typeName(), "EDatabaseError");
    QVERIFY2(e.message().contains(QLatin1String("no such table: NO_SUCH_TABLE")),
             qPrintable(e.message()));
    QVERIFY(!query.Active());
    QCOMPARE(errorOf([&] { query.RecordCount(); }).message(), ClosedText);

    // A refused query leaves the link as it was.
    QVERIFY(sqlite_.link->Connected());
    query.Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    QCOMPARE(query.RecordCount(), 3);
    query.Close();
}

void TestRemoteQuery::gridShowsTheOpenResult() {
    RemoteQuery &query = *sqlite_.query;
    DataSource source(&query);
    QSignalSpy resets(&source, &QAbstractItemModel::modelReset);
    QCOMPARE(source.rowCount(), 0);

    query.Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    QCOMPARE(resets.size(), 1);
    QCOMPARE(source.columnCount(), 2);
    QCOMPARE(source.headerData(1, Qt::Horizontal).toString(), "PART_NO");
    QStringList shown;
    for (int row = 0; row < source.rowCount(); ++row)
        shown << source.index(row, 0).data().toString() + QLatin1Char('=') +
                     source.index(row, 1).data().toString();
    QCOMPARE(shown, (QStringList{"BP-1=", "MB-1=70-0001", "XX-1="}));

    query.Close();
    QCOMPARE(resets.size(), 2);
    QCOMPARE(source.rowCount(), 0);
    QCOMPARE(source.columnCount(), 0);
}

void TestRemoteQuery::serverDownGivesTheConnectError() {
    Backend b = start(sqliteSpec_);
    QVERIFY(b.query);
    b.server->stop();

    const Error e = errorOf([&] { b.link->Open(); });
    QCOMPARE(e.typeName(), "ESocketError");
    QCOMPARE(e.message(), RefusedText);
    QVERIFY(!b.link->Connected());

    // Open connects first when nothing is connected yet, with the same error.
    const Error onOpen = errorOf([&] { b.query->Open(BoardsOfUnit, QStringLiteral("UNIT-1")); });
    QCOMPARE(onOpen.message(), RefusedText);
    QVERIFY(!b.query->Active());
}

void TestRemoteQuery::serverRestartedBetweenOpensReconnects() {
    Backend b = start(sqliteSpec_);
    QVERIFY(b.query);
    b.link->Open();
    b.query->Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    b.query->Close();

    // Restarted while the station was idle, with no event loop in between:
    // the next Open notices the dead link and makes a new one.
    b.server->stop();
    QVERIFY(b.server->start());
    b.query->Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    QCOMPARE(b.query->RecordCount(), 3);
    b.query->Close();

    // Still down at the next Open: the reconnect fails and says so, whether the
    // link itself is opened first (as a scan does) or the query; once the
    // server is back, the Open after that succeeds.
    b.server->stop();
    QCOMPARE(errorOf([&] { b.link->Open(); }).message(), RefusedText);
    const Error e = errorOf([&] { b.query->Open(BoardsOfUnit, QStringLiteral("UNIT-1")); });
    QCOMPARE(e.typeName(), "ESocketError");
    QCOMPARE(e.message(), RefusedText);
    QVERIFY(!b.query->Active());
    QVERIFY(b.server->start());
    b.query->Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    QCOMPARE(b.query->RecordCount(), 3);
}

// With the event loop running, a server that hangs up between requests is
// seen at once, yet nothing is raised then: the next Open connects again
// first, and only its own failure is an error.
void TestRemoteQuery::linkLostWhileIdleWaitsForTheNextOpen() {
    Backend b = start(sqliteSpec_);
    QVERIFY(b.query);
    b.link->Open();

    b.server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!b.link->Connected(), 10000);
    QCOMPARE(errorOf([&] { b.query->Open(BoardsOfUnit, QStringLiteral("UNIT-1")); }).message(),
             RefusedText);

    QVERIFY(b.server->start());
    b.query->Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    QCOMPARE(b.query->RecordCount(), 3);

    b.server->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!b.link->Connected(), 10000);
    QVERIFY(b.server->start());
    b.query->Close();
    b.query->Open(BoardsOfUnit, QStringLiteral("UNIT-1"));
    QCOMPARE(b.query->RecordCount(), 3);
}

void TestRemoteQuery::brokenAnswerIsAReadErrorWithItsReasonLogged_data() {
    QTest::addColumn<QByteArray>("answer"); // what the peer sends for the query
    QTest::addColumn<QString>("logged");    // the reason kept in the log; empty: none
    QByteArray absurdLength(4, Qt::Uninitialized);
    qToBigEndian<quint32>(0xFFFFFFFFu, absurdLength.data());
    QByteArray notCbor(4, Qt::Uninitialized);
    qToBigEndian<quint32>(3, notCbor.data());
    notCbor += "\xff\xff\xff";
    const QByteArray hello = wire::encodeFrame(
        wire::toCbor(wire::HelloAnswer{wire::ServerObjectName, QStringLiteral("sqlite")}));
    // clang-format off
    QTest::newRow("hung up mid-answer") << QByteArray() << QString();
    QTest::newRow("not CBOR") << notCbor << "Malformed message";
    QTest::newRow("a frame past the limit") << absurdLength << "exceeds the limit";
    QTest::newRow("not the answer asked for") << hello << "Malformed message";
    // clang-format on
}

// The real server never sends a broken answer on request, so this peer does:
// it answers the hello like the server, reads the query, sends `answer` and
// hangs up. The operator reads the station's one text; why goes to the log.
void TestRemoteQuery::brokenAnswerIsAReadErrorWithItsReasonLogged() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, logged);
    QSemaphore listening;
    quint16 port = 0;
    std::thread peer([&] {
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost))
            port = server.serverPort();
        listening.release();
        if (!port || !server.waitForNewConnection(10000))
            return;
        QTcpSocket *socket = server.nextPendingConnection();
        wire::FrameReader reader;
        for (int requests = 0; requests < 2 && socket->waitForReadyRead(10000);) {
            reader.append(socket->readAll());
            QCborMap request;
            QString error;
            while (requests < 2 &&
                   reader.next(&request, &error) == wire::FrameReader::Status::Ready) {
                socket->write(++requests == 1
                                  ? wire::encodeFrame(wire::toCbor(wire::HelloAnswer{
                                        wire::ServerObjectName, QStringLiteral("sqlite")}))
                                  : answer);
                socket->waitForBytesWritten(10000);
            }
        }
        socket->close();
    });
    listening.acquire();
    QVERIFY(port);
    if (!logged.isEmpty())
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^tessel: no answer of a Tessel "
                                                               "server: .*%1")
                                                    .arg(QRegularExpression::escape(logged))));

    auto link = linkTo(port);
    RemoteQuery query(link.get(), wire::ProviderName);
    const Error e = errorOf([&] { query.Open(BoardsOfUnit, QStringLiteral("UNIT-1")); });
    peer.join();
    QCOMPARE(e.typeName(), "ESocketError");
    QCOMPARE(e.message(), "Error reading from socket");
    QVERIFY(!query.Active());
    QVERIFY(!link->Connected());
}

void TestRemoteQuery::unknownServerObjectIsRefused() {
    SocketConnection link(fixture::Loopback, sqlite_.server->port(),
                          QStringLiteral("{00000000-0000-0000-0000-000000000000}"),
                          fixture::ServerName);
    const Error e = errorOf([&] { link.Open(); });
    QCOMPARE(e.typeName(), "EDatabaseError");
    QVERIFY(!e.message().isEmpty());
    QVERIFY(!link.Connected());
}

QTEST_MAIN(TestRemoteQuery)
#include "test_remote_query.moc"
