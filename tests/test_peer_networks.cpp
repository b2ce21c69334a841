// Which stations tessel-apserver serves by their address: by default loopback
// and the private networks, with --allow-peers the networks it names, and
// loopback always, so the health check on the server's host works; its
// monitoring port likewise by --metrics-allow-peers. The test
// runs in a network namespace of its own whose loopback carries private and
// public addresses, so a station connects from each of them.
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "tests/support/private_network.h"
#include "tests/support/wire_client.h"
#include "wire/messages.h"
#include "wire/server_object_names.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QStringList Addresses{"10.1.2.3",    "172.20.0.5",  "172.32.0.1", "192.168.7.7",
                            "169.254.3.3", "203.0.113.9", "100.64.0.1", "fd12::5",
                            "fe80::5",     "2001:db8::9"};

// GET /metrics from `from` to the monitoring port: the HTTP status, 0 when
// the connection was closed unanswered.
int metricsStatusFrom(const QString &from, quint16 port) {
    QTcpSocket socket;
    // Binding before the connect fixes the source address, which is what the server judges,
    // instead of leaving the choice to the system.
    socket.bind(QHostAddress(from));
    socket.connectToHost(QHostAddress(from), port);
    // A connection that was not made returns -1, which matches neither 200 nor 0, so it cannot
    // pass for a refusal.
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    QDeadlineTimer deadline(10000);
    // The request asks the server to close after its answer, and that close ends the loop. The
    // short waits let the state be looked at again every 100 ms or so, and the deadline bounds a
    // server that keeps the connection open.
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    // Bytes that arrive together with the close are still in the buffer once the state has changed
    // and the loop has ended.
    answer += socket.readAll();
    // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 200 OK" yields 200 from position 9. An
    // empty answer yields 0.
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

// A hello from `from` to the server on the same address, answered or not.
bool helloAnsweredFrom(const QString &from, quint16 port) {
    QHostAddress address(from);
    // An address such as fe80::5 means nothing without an interface, so it becomes fe80::5%lo. For
    // the IPv4 link-local address, setScopeId does nothing.
    if (address.isLinkLocal())
        address.setScopeId(QStringLiteral("lo"));
    wire::BlockingClient station;
    // A failed connect and an unanswered hello both return false. The caller therefore also looks
    // in the server's log to tell that the peer was refused.
    if (!station.connectTo(address.toString(), port, QDeadlineTimer(5000), address))
        return false;
    const std::optional<QCborMap> answer = station.request(
        wire::toCbor(wire::HelloRequest{wire::ServerObjectGuid, wire::ServerObjectName}),
        QDeadlineTimer(5000));
    // Silence until the deadline and a reply of another type both count as not answered.
    return answer && wire::messageType(*answer) == wire::type::Hello;
}

} // namespace

class TestPeerNetworks : public QObject {
    Q_OBJECT
  public:
    // The result is passed in because main has to enter the namespace before any Qt application
    // object exists.
    explicit TestPeerNetworks(bool ownNetwork) : ownNetwork_(ownNetwork) {}

  private slots:
    void initTestCase();
    void stationsAreServedByTheirNetwork_data();
    void stationsAreServedByTheirNetwork();
    void monitoringAnswersByItsOwnNetworks_data();
    void monitoringAnswersByItsOwnNetworks();

  private:
    bool ownNetwork_;
    QTemporaryDir dir_;
    // Made once in initTestCase and handed to the server that each row starts. The file lies in
    // dir_ and goes with it.
    QString sqliteSpec_;
};

void TestPeerNetworks::initTestCase() {
    // A skip in initTestCase skips the test functions too, so no row runs without its addresses.
    if (!ownNetwork_)
        QSKIP("no network namespace of our own here (unshare refused, or no ip command): "
              "cannot give loopback the stations' addresses");
    sqliteSpec_ = createSqliteDatabase(dir_.filePath(QStringLiteral("plant.db")), scanFixtureSql());
    QVERIFY(!sqliteSpec_.isEmpty());
}

void TestPeerNetworks::stationsAreServedByTheirNetwork_data() {
    QTest::addColumn<QString>("allowed"); // empty: the default
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("served");

    // clang-format off
    QTest::newRow("default: loopback") << "" << "127.0.0.1" << true;
    QTest::newRow("default: IPv6 loopback") << "" << "::1" << true;
    QTest::newRow("default: 10/8") << "" << "10.1.2.3" << true;
    QTest::newRow("default: 172.16/12") << "" << "172.20.0.5" << true;
    QTest::newRow("default: just past 172.16/12") << "" << "172.32.0.1" << false;
    QTest::newRow("default: 192.168/16") << "" << "192.168.7.7" << true;
    QTest::newRow("default: IPv4 link-local") << "" << "169.254.3.3" << true;
    QTest::newRow("default: a public address") << "" << "203.0.113.9" << false;
    QTest::newRow("default: carrier-grade NAT") << "" << "100.64.0.1" << false;
    QTest::newRow("default: unique local") << "" << "fd12::5" << true;
    QTest::newRow("default: IPv6 link-local") << "" << "fe80::5" << true;
    QTest::newRow("default: a public IPv6 address") << "" << "2001:db8::9" << false;
    QTest::newRow("narrowed: inside") << "10.1.2.0/24" << "10.1.2.3" << true;
    QTest::newRow("narrowed: another private network") << "10.1.2.0/24" << "192.168.7.7" << false;
    QTest::newRow("narrowed: loopback stays") << "10.1.2.0/24" << "127.0.0.1" << true;
    QTest::newRow("narrowed: all of 127/8 stays") << "10.1.2.0/24" << "127.0.0.2" << true;
    QTest::newRow("narrowed: IPv6 loopback stays") << "10.1.2.0/24" << "::1" << true;
    QTest::newRow("a bare address") << "192.168.7.7" << "192.168.7.7" << true;
    QTest::newRow("in the second network") << "10.0.0.0/8,192.168.7.0/29" << "192.168.7.7" << true;
    QTest::newRow("outside both networks") << "10.0.0.0/8, 192.168.7.0/30" << "192.168.7.7" << false;
    QTest::newRow("opened to every address") << "0.0.0.0/0,::/0" << "203.0.113.9" << true;
    // clang-format on
}

void TestPeerNetworks::stationsAreServedByTheirNetwork() {
    QFETCH(QString, allowed);
    QFETCH(QString, from);
    QFETCH(bool, served);
    // A colon occurs only in the IPv6 addresses, and the server has to listen on the wildcard of
    // the same family. Port 0 lets the system pick a free port, read back through srv.port().
    const bool v6 = from.contains(QLatin1Char(':'));
    QStringList args{QStringLiteral("--listen"),
                     v6 ? QStringLiteral("[::]:0") : QStringLiteral("0.0.0.0:0")};
    if (!allowed.isEmpty())
        args << QStringLiteral("--allow-peers") << allowed;
    ApserverProcess srv(sqliteSpec_, args);
    QVERIFY(srv.start());
    // Five attempts against one server process give the log check below repeated refusals to tell
    // from a single line.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(helloAnsweredFrom(from, srv.port()), served);
    // A refused peer is named once, not once per attempt.
    QTest::qWait(300);
    QCOMPARE(srv.log().count(QStringLiteral("refused a connection from %1,").arg(from)),
             served ? 0 : 1);
}

void TestPeerNetworks::monitoringAnswersByItsOwnNetworks_data() {
    QTest::addColumn<QString>("stations");   // --allow-peers; empty: the default
    QTest::addColumn<QString>("monitoring"); // --metrics-allow-peers; empty: the default
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("answered");

    // clang-format off
    QTest::newRow("default: loopback") << "" << "" << "127.0.0.1" << true;
    QTest::newRow("default: 10/8") << "" << "" << "10.1.2.3" << true;
    QTest::newRow("default: a public address") << "" << "" << "203.0.113.9" << false;
    QTest::newRow("narrowed: inside") << "" << "10.1.2.0/24" << "10.1.2.3" << true;
    QTest::newRow("narrowed: another private network") << "" << "10.1.2.0/24" << "192.168.7.7" << false;
    QTest::newRow("narrowed: loopback stays") << "" << "10.1.2.0/24" << "127.0.0.1" << true;
    QTest::newRow("the stations' networks are not its own") << "10.1.2.0/24" << "" << "192.168.7.7" << true;
    // clang-format on
}

void TestPeerNetworks::monitoringAnswersByItsOwnNetworks() {
    QFETCH(QString, stations);
    QFETCH(QString, monitoring);
    QFETCH(QString, from);
    QFETCH(bool, answered);
    // Both listeners use port 0, so neither can collide with a port in use. The monitoring port is
    // then known only from the server's log.
    QStringList args{QStringLiteral("--listen"), QStringLiteral("0.0.0.0:0"),
                     QStringLiteral("--metrics-listen"), QStringLiteral("0.0.0.0:0")};
    if (!stations.isEmpty())
        args << QStringLiteral("--allow-peers") << stations;
    if (!monitoring.isEmpty())
        args << QStringLiteral("--metrics-allow-peers") << monitoring;
    ApserverProcess srv(sqliteSpec_, args);
    QVERIFY(srv.start());
    const QRegularExpression line(QStringLiteral("monitoring on 0\\.0\\.0\\.0:(\\d+)"));
    // The line has to be in the log before the port is captured from it, or the port would read as
    // 0.
    QVERIFY(logShows(srv, line));
    const quint16 port = line.match(srv.log()).captured(1).toUShort();
    for (int i = 0; i < 3; ++i)
        QCOMPARE(metricsStatusFrom(from, port), answered ? 200 : 0);
    // The log comes from another process, so a late or repeated line gets time to arrive before
    // the count.
    QTest::qWait(300);
    QCOMPARE(srv.log().count(QStringLiteral("refused a connection from %1, outside "
                                            "--metrics-allow-peers")
                                 .arg(from)),
             answered ? 0 : 1);
    // Each refusal counted, as loopback sees it.
    const QRegularExpression refusals(
        QStringLiteral("tessel_apserver_http_refusals_total\\{reason=\"peer\"\\} (\\d+)"));
    // Loopback is served whatever the lists say, so this probe can read the counter even when
    // `from` is refused, and adds no refusal of its own.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(probe.waitForConnected(5000));
    probe.write("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    QByteArray text;
    while (probe.state() == QAbstractSocket::ConnectedState && probe.waitForReadyRead(5000))
        text += probe.readAll();
    text += probe.readAll();
    // The loop above made three attempts, so a refused address gives 3 here although the log names
    // it once.
    QCOMPARE(refusals.match(QString::fromUtf8(text)).captured(1).toInt(), answered ? 0 : 3);
}

int main(int argc, char *argv[]) {
    // Before QCoreApplication: a namespace needs a process of one thread.
    const bool ownNetwork = enterOwnNetworkNamespace(Addresses);
    QCoreApplication app(argc, argv);
    TestPeerNetworks test(ownNetwork);
    return QTest::qExec(&test, argc, argv);
}

#include "test_peer_networks.moc"
