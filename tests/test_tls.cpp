// The link over TLS with real peers: tessel-apserver with certificates made
// by the openssl command, the station's own link and window, openssl
// s_client and a client of OpenSSL's own library against the server. A TLS
// station trusts only a server whose certificate chains to its anchors and
// names its address; the server serves plain and TLS stations on one port
// until TLS is required.

#include "dblink/remote_query.h"
#include "station/message_box.h"
#include "station/station_settings.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/private_mounts.h"
#include "tests/support/station_window.h"
#include "tests/support/tls_files.h"
#include "vpd/lookups.h"
#include "wire/blocking_client.h"

#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <QtTest>
#include <csignal>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

std::unique_ptr<SocketConnection> linkTo(quint16 port) {
    return std::make_unique<SocketConnection>(fixture::Loopback, port, fixture::ServerGuid,
                                              fixture::ServerName);
}

// The error Open() raises; "" when it raises none.
QString openError(SocketConnection &link) {
    try {
        link.Open();
    } catch (const Error &e) {
        return e.message();
    }
    return QString();
}

// Rows of the station's key-part lookup for serial, on an open link.
int keyPartRows(SocketConnection &link, const QString &serial) {
    link.Open();
    RemoteQuery query(&link, fixture::ProviderName);
    query.Open(lookupSql(link.dialect(), LookupPath::KeyPartLookup), serial);
    return query.RecordCount();
}

QStringList tlsArgs(const TlsFiles::Pair &pair) {
    return {QStringLiteral("--tls-cert=") + pair.cert, QStringLiteral("--tls-key=") + pair.key};
}

// openssl s_client against 127.0.0.1:port with extra arguments; its exit code.
int sClient(quint16 port, const QStringList &args, QString *output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"),
                  QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                              QStringLiteral("127.0.0.1:%1").arg(port)} +
                      args);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    *output = QString::fromLocal8Bit(process.readAll());
    return process.exitCode();
}

// A TLS record's header, announcing more than is sent: a handshake that stalls.
const QByteArray StalledHello = QByteArray::fromHex("1603010100");

// A TLS client of OpenSSL on memory buffers over a plain socket, verifying as
// a station does: the test decides how its records are cut into TCP writes,
// and sees the server's close_notify.
class RecordClient {
  public:
    RecordClient(quint16 port, const QString &caFile) {
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_load_verify_locations(context_, QFile::encodeName(caFile).constData(), nullptr);
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(context_), "127.0.0.1");
        ssl_ = SSL_new(context_);
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
        socket_.connectToHost(fixture::Loopback, port);
        socket_.waitForConnected(10000);
        socket_.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
    ~RecordClient() {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
    }
    RecordClient(const RecordClient &) = delete;
    RecordClient &operator=(const RecordClient &) = delete;

    bool handshake() {
        QDeadlineTimer deadline(10000);
        for (;;) {
            const int done = SSL_do_handshake(ssl_);
            send(output());
            if (done == 1)
                return true;
            if (SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || !pump(deadline))
                return false;
        }
    }
    // The records that carry plain.
    QByteArray seal(const QByteArray &plain) {
        SSL_write(ssl_, plain.constData(), int(plain.size()));
        return output();
    }
    QByteArray closeNotify() {
        SSL_shutdown(ssl_);
        return output();
    }
    // Each piece between the cuts reaches the server on its own.
    void send(const QByteArray &bytes, const QList<int> &cuts = {}) {
        qsizetype from = 0;
        for (const qsizetype cut : cuts + QList<int>{int(bytes.size())}) {
            if (from > 0)
                QThread::msleep(100);
            socket_.write(bytes.mid(from, cut - from));
            socket_.waitForBytesWritten(10000);
            from = cut;
        }
    }
    // The next message; empty when none came within 20 s or the link ended.
    QCborMap receive() {
        QDeadlineTimer deadline(20000);
        for (;;) {
            if (plain_.size() >= wire::HeaderSize) {
                const qsizetype whole =
                    wire::HeaderSize + qFromBigEndian<quint32>(plain_.constData());
                if (plain_.size() >= whole) {
                    const QCborMap message =
                        QCborValue::fromCbor(plain_.mid(wire::HeaderSize, whole - wire::HeaderSize))
                            .toMap();
                    plain_.remove(0, whole);
                    return message;
                }
            }
            char chunk[16 * 1024];
            const int read = SSL_read(ssl_, chunk, sizeof chunk);
            if (read > 0) {
                plain_.append(chunk, read);
                continue;
            }
            const int reason = SSL_get_error(ssl_, read);
            ERR_clear_error();
            endedByServer_ = endedByServer_ || reason == SSL_ERROR_ZERO_RETURN;
            if (reason != SSL_ERROR_WANT_READ || !pump(deadline))
                return {};
        }
    }
    // The server's close_notify came.
    bool endedByServer() const { return endedByServer_; }
    bool closedByServer() {
        return socket_.state() == QAbstractSocket::UnconnectedState ||
               socket_.waitForDisconnected(10000);
    }

  private:
    // What came off the socket, handed to OpenSSL; false when nothing came.
    bool pump(QDeadlineTimer deadline) {
        if (socket_.bytesAvailable() == 0 &&
            !socket_.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1))))
            return false;
        const QByteArray bytes = socket_.readAll();
        BIO_write(in_, bytes.constData(), int(bytes.size()));
        return true;
    }
    QByteArray output() {
        QByteArray bytes(qsizetype(BIO_ctrl_pending(out_)), Qt::Uninitialized);
        if (!bytes.isEmpty())
            BIO_read(out_, bytes.data(), int(bytes.size()));
        return bytes;
    }

    SSL_CTX *context_ = SSL_CTX_new(TLS_client_method());
    SSL *ssl_ = nullptr;
    BIO *in_ = BIO_new(BIO_s_mem());
    BIO *out_ = BIO_new(BIO_s_mem());
    QTcpSocket socket_;
    QByteArray plain_;
    bool endedByServer_ = false;
};

QByteArray helloFrame() {
    return wire::encodeFrame(
        wire::toCbor(wire::HelloRequest{fixture::ServerGuid, fixture::ServerName}));
}

// A query whose answer is text.
QByteArray echoFrame(const QString &text) {
    return wire::encodeFrame(wire::toCbor(
        wire::QueryRequest{fixture::ProviderName, QStringLiteral("SELECT '%1'").arg(text), {}}));
}

// The one cell of a query's answer; empty when it is no such answer.
QString onlyCell(const QCborMap &answer) {
    wire::QueryResult result;
    QString error;
    if (!wire::fromCbor(answer, &result, &error) || result.rows.size() != 1 ||
        result.rows.front().size() != 1)
        return {};
    return result.rows.front().front().value_or(QString());
}

} // namespace

class TestTls : public QObject {
    Q_OBJECT
  public:
    explicit TestTls(bool ownMounts) : ownMounts_(ownMounts) {}

  private slots:
    void initTestCase();
    void cleanup();
    void stationTrustsTheSystemStoreWithoutAnchors();
    void stationScansOverTls_data();
    void stationScansOverTls();
    void stationRefusesAServerItCannotTrust_data();
    void stationRefusesAServerItCannotTrust();
    void plainAndTlsStationsShareThePort();
    void requiredTlsRefusesAPlainStation();
    void onlyTls12And13();
    void renewalBySighupKeepsStationsConnected();
    void stalledHandshakeDroppedAtTheFrameDeadline();
    void handshakesInFlightAreBounded();
    void recordsCutAnywhereOrRunTogether_data();
    void recordsCutAnywhereOrRunTogether();
    void closeNotifyBothWays();
    void unfinishedRecordDroppedAtTheFrameDeadline();
    void keyFileOthersMayReadRefusedAtStart();

  private:
    bool ownMounts_;
    QTemporaryDir dir_;
    std::unique_ptr<TlsFiles> files_;
    TlsFiles::Pair server_;
    QString sqlite_;
};

void TestTls::initTestCase() {
    files_ = std::make_unique<TlsFiles>(dir_.path());
    server_ = files_->issue(QStringLiteral("server"), fixture::Loopback);
    QVERIFY2(files_->ok(), qPrintable(files_->error()));
    sqlite_ = createSqliteDatabase(dir_.filePath(QStringLiteral("plant.db")), scanFixtureSql());
    for (int i = 0; i < 100; ++i)
        queueMessageBoxAnswer(QMessageBox::Ok);
}

void TestTls::cleanup() {
    StationSettings::Tls = false;
    StationSettings::TlsAnchors.clear();
}

// Without built-in anchors the station trusts the system's store,
// /etc/ssl/certs, where update-ca-certificates puts a plant's CA. Here the
// test's own mount namespace holds a store of the plant CA alone.
void TestTls::stationTrustsTheSystemStoreWithoutAnchors() {
    if (!ownMounts_)
        QSKIP("no mount namespace of our own here (unshare refused): cannot give the "
              "system's trust store the plant CA");
    const QString store = QStringLiteral("/etc/ssl/certs");
    QVERIFY(mountSmallFileSystem(store, 1024));
    auto unmount = qScopeGuard([&] { unmountFileSystem(store); });
    QVERIFY(QFile::copy(files_->caFile(), store + QStringLiteral("/plant-ca.pem")));
    QCOMPARE(QProcess::execute(QStringLiteral("openssl"), {QStringLiteral("rehash"), store}), 0);
    ApserverProcess server(sqlite_, tlsArgs(server_));
    QVERIFY(server.start());
    auto link = linkTo(server.port());
    link->useTls({});
    QCOMPARE(openError(*link), QString());
}

void TestTls::stationScansOverTls_data() {
    QTest::addColumn<QString>("dialect");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// The window as the operator uses it, on a server that takes TLS only.
void TestTls::stationScansOverTls() {
    QFETCH(QString, dialect);
    QString spec = sqlite_;
    if (dialect == QLatin1String("postgresql")) {
        TESSEL_REQUIRE_POSTGRES();
        spec = createPostgresDatabase(scanFixtureSql());
    }
    ApserverProcess server(spec, tlsArgs(server_) << QStringLiteral("--require-tls"));
    QVERIFY(server.start());
    QTemporaryDir work;
    const QString startDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(work.path()));
    auto back = qScopeGuard([&] { QDir::setCurrent(startDir); });
    QVERIFY(writeFile(fixture::SendBatFile, "exit 0\n"));

    pointStationAt(server.port());
    StationSettings::Tls = true;
    StationSettings::TlsAnchors = files_->caPem();
    takeAnsweredMessageBoxes();
    auto form = showStation();
    startShift(*form, {fixture::MainboardName, fixture::BackplaneName, fixture::BackplaneType});
    scan(*form, fixture::KeyPartSerial);

    QVERIFY2(form->Memo1->toPlainText().endsWith(
                 QStringLiteral("S/N(%1) %2").arg(fixture::KeyPartSerial, fixture::ScanDone)),
             qPrintable(form->Memo1->toPlainText()));
    QVERIFY(readFile(fixture::VpdFile).contains(fixture::KeyPartSerial.toLatin1()));
    QCOMPARE(takeAnsweredMessageBoxes().size(), 0);
}

void TestTls::stationRefusesAServerItCannotTrust_data() {
    QTest::addColumn<QString>("certificate"); // empty: a server without TLS
    QTest::addColumn<QString>("text");
    QTest::newRow("self-signed for the same address")
        << QStringLiteral("self-signed")
        << QStringLiteral("^TLS: the server's certificate is "
                          "untrusted: no trusted CA of this station signed it");
    QTest::newRow("for another address")
        << QStringLiteral("other-address")
        << QStringLiteral("^TLS: the server's certificate has the wrong name: it does not name "
                          "127\\.0\\.0\\.1$");
    QTest::newRow("expired") << QStringLiteral("expired")
                             << QStringLiteral("^TLS: the server's certificate expired on 20");
    QTest::newRow("plain server") << QString()
                                  << QStringLiteral("^TLS: the server at 127\\.0\\.0\\.1 does not "
                                                    "speak TLS");
}

// A real server presenting each certificate; the station's link refuses it
// with its reason, and never talks plain to it.
void TestTls::stationRefusesAServerItCannotTrust() {
    QFETCH(QString, certificate);
    QFETCH(QString, text);
    QStringList args;
    if (certificate == QLatin1String("self-signed"))
        args = tlsArgs(files_->selfSigned(certificate, fixture::Loopback));
    else if (certificate == QLatin1String("other-address"))
        args = tlsArgs(files_->issue(certificate, QStringLiteral("127.0.0.2")));
    else if (certificate == QLatin1String("expired"))
        args = tlsArgs(files_->issue(certificate, fixture::Loopback, -60, -30));
    QVERIFY2(files_->ok(), qPrintable(files_->error()));
    ApserverProcess server(sqlite_, args);
    QVERIFY(server.start());

    auto link = linkTo(server.port());
    link->useTls(files_->caPem());
    const QString error = openError(*link);
    QVERIFY2(QRegularExpression(text).match(error).hasMatch(), qPrintable(error));
    QVERIFY(!link->Connected());
    // The server saw no hello: the station said nothing in the clear.
    QVERIFY(!server.log().contains(QStringLiteral("hello")));
}

void TestTls::plainAndTlsStationsShareThePort() {
    ApserverProcess server(sqlite_, tlsArgs(server_));
    QVERIFY(server.start());
    auto plain = linkTo(server.port());
    auto tls = linkTo(server.port());
    tls->useTls(files_->caPem());
    QCOMPARE(keyPartRows(*plain, fixture::KeyPartSerial), 1);
    QCOMPARE(keyPartRows(*tls, fixture::KeyPartSerial), 1);
}

void TestTls::requiredTlsRefusesAPlainStation() {
    ApserverProcess server(sqlite_, tlsArgs(server_) << QStringLiteral("--require-tls"));
    QVERIFY(server.start());
    auto link = linkTo(server.port());
    QCOMPARE(openError(*link),
             QStringLiteral("This server takes TLS connections only: the station must be built "
                            "or stamped with TLS"));
    QVERIFY(logShows(server, QRegularExpression(QStringLiteral(
                                 "127\\.0\\.0\\.1:\\d+ connection closed: This server takes TLS "
                                 "connections only"))));
}

// OpenSSL's own client: the chain and the IP name verify, TLS 1.2 and 1.3
// connect, TLS 1.1 is refused by the server (the client is let offer it).
void TestTls::onlyTls12And13() {
    ApserverProcess server(sqlite_, tlsArgs(server_));
    QVERIFY(server.start());
    const QStringList verify{QStringLiteral("-CAfile"), files_->caFile(),
                             QStringLiteral("-verify_return_error"), QStringLiteral("-verify_ip"),
                             fixture::Loopback};
    QString output;
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        QCOMPARE(sClient(server.port(), verify + QStringList{QLatin1String(version)}, &output), 0);
        QVERIFY2(output.contains(QStringLiteral("Verify return code: 0 (ok)")), qPrintable(output));
    }
    QVERIFY(sClient(server.port(),
                    verify + QStringList{QStringLiteral("-tls1_1"), QStringLiteral("-cipher"),
                                         QStringLiteral("DEFAULT@SECLEVEL=0")},
                    &output) != 0);
    QVERIFY2(output.contains(QStringLiteral("alert protocol version")) ||
                 output.contains(QStringLiteral("unsupported protocol")),
             qPrintable(output));
}

// The certificate files are replaced and the server told by SIGHUP: the
// station connected before scans on over its link; a new one gets the new
// certificate.
void TestTls::renewalBySighupKeepsStationsConnected() {
    QTemporaryDir live;
    const TlsFiles::Pair files{live.filePath(QStringLiteral("server.pem")),
                               live.filePath(QStringLiteral("server.key"))};
    QVERIFY(QFile::copy(server_.cert, files.cert));
    QVERIFY(QFile::copy(server_.key, files.key));
    ApserverProcess server(sqlite_, tlsArgs(files));
    QVERIFY(server.start());

    wire::BlockingClient before;
    before.useTls(QSslCertificate::fromData(files_->caPem()));
    QVERIFY(before.connectTo(fixture::Loopback, server.port(), QDeadlineTimer(10000)));
    const QSslCertificate first = before.peerCertificate();
    const auto hello =
        before.request(wire::toCbor(wire::HelloRequest{fixture::ServerGuid, fixture::ServerName}),
                       QDeadlineTimer(10000));
    QVERIFY(hello);

    const TlsFiles::Pair renewed = files_->issue(QStringLiteral("renewed"), fixture::Loopback);
    QVERIFY2(files_->ok(), qPrintable(files_->error()));
    for (const auto &[from, to] : {std::pair{renewed.cert, files.cert}, {renewed.key, files.key}}) {
        QVERIFY(QFile::remove(to));
        QVERIFY(QFile::copy(from, to));
    }
    QVERIFY(::kill(pid_t(server.processId()), SIGHUP) == 0);
    QVERIFY(logShows(server, QRegularExpression(QStringLiteral("reload: TLS certificate .* read "
                                                               "again"))));

    const auto rows =
        before.request(wire::toCbor(wire::QueryRequest{
                           fixture::ProviderName,
                           lookupSql(QStringLiteral("sqlite"), LookupPath::KeyPartLookup),
                           {wire::Cell(fixture::KeyPartSerial)}}),
                       QDeadlineTimer(10000));
    QVERIFY2(rows, qPrintable(before.failure().text));
    QCOMPARE(wire::messageType(*rows), wire::type::Result);
    QCOMPARE(before.peerCertificate(), first);

    wire::BlockingClient after;
    after.useTls(QSslCertificate::fromData(files_->caPem()));
    QVERIFY(after.connectTo(fixture::Loopback, server.port(), QDeadlineTimer(10000)));
    QCOMPARE(after.peerCertificate(), QSslCertificate::fromPath(renewed.cert).value(0));
    QVERIFY(after.peerCertificate() != first);
}

// A TLS record that never completes is a message that never arrives: the
// connection is closed at --frame-timeout, as a half-sent frame's.
void TestTls::stalledHandshakeDroppedAtTheFrameDeadline() {
    ApserverProcess server(sqlite_, tlsArgs(server_) << QStringLiteral("--frame-timeout=1000"));
    QVERIFY(server.start());
    QTcpSocket stalled;
    stalled.connectToHost(fixture::Loopback, server.port());
    QVERIFY(stalled.waitForConnected(10000));
    QElapsedTimer clock;
    clock.start();
    stalled.write(StalledHello);
    QVERIFY(stalled.waitForBytesWritten(10000));
    QVERIFY(stalled.waitForDisconnected(20000));
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(logShows(server, QRegularExpression(QStringLiteral(
                                 "connection closed: No complete message within 1000 ms"))));
}

// Past the bound a new TLS hello is dropped unanswered at once; plain
// stations and the handshakes already going are not touched.
void TestTls::handshakesInFlightAreBounded() {
    ApserverProcess server(sqlite_, tlsArgs(server_) << QStringLiteral("--max-tls-handshakes=2"));
    QVERIFY(server.start());
    QTcpSocket stalled[3];
    for (QTcpSocket &socket : stalled) {
        socket.connectToHost(fixture::Loopback, server.port());
        QVERIFY(socket.waitForConnected(10000));
        socket.write(StalledHello);
        QVERIFY(socket.waitForBytesWritten(10000));
    }
    // One of them (the server may take them in any order) is closed long
    // before the frame deadline (30 s); two stay in their handshakes.
    const auto stillConnected = [&] {
        return int(std::count_if(std::begin(stalled), std::end(stalled), [](const QTcpSocket &s) {
            return s.state() == QAbstractSocket::ConnectedState;
        }));
    };
    QTRY_COMPARE_WITH_TIMEOUT(stillConnected(), 2, 10000);
    auto plain = linkTo(server.port());
    QCOMPARE(keyPartRows(*plain, fixture::KeyPartSerial), 1);
    // Once they are gone, TLS stations connect again.
    for (QTcpSocket &socket : stalled)
        socket.abort();
    auto tls = linkTo(server.port());
    tls->useTls(files_->caPem());
    QTRY_COMPARE_WITH_TIMEOUT(openError(*tls), QString(), 10000);
}

void TestTls::recordsCutAnywhereOrRunTogether_data() {
    QTest::addColumn<QList<int>>("cuts");
    QTest::addColumn<int>("textLength");
    // clang-format off
    QTest::newRow("two records in one write") << QList<int>{} << 10;
    // In the first record's header, at its end, in its body; the rest of it
    // comes with the whole second one.
    QTest::newRow("cut anywhere") << QList<int>{2, 5, 9} << 10;
    QTest::newRow("messages of several records each way") << QList<int>{} << 40000;
    // clang-format on
}

// However TCP cuts or joins the records, every message arrives once, whole.
void TestTls::recordsCutAnywhereOrRunTogether() {
    QFETCH(QList<int>, cuts);
    QFETCH(int, textLength);
    ApserverProcess server(sqlite_, tlsArgs(server_) << QStringLiteral("--allow-other-queries"));
    QVERIFY(server.start());
    RecordClient client(server.port(), files_->caFile());
    QVERIFY(client.handshake());
    const QString text(textLength, QLatin1Char('x'));
    QByteArray records = client.seal(helloFrame());
    records += client.seal(echoFrame(text));
    client.send(records, cuts);
    QCOMPARE(wire::messageType(client.receive()), wire::type::Hello);
    QCOMPARE(onlyCell(client.receive()), text);
}

// A station's close_notify after its last request: that request is still
// answered, then the server closes. A broken stream's error answer is
// followed by the server's close_notify.
void TestTls::closeNotifyBothWays() {
    ApserverProcess server(sqlite_, tlsArgs(server_) << QStringLiteral("--allow-other-queries"));
    QVERIFY(server.start());
    {
        RecordClient client(server.port(), files_->caFile());
        QVERIFY(client.handshake());
        QByteArray records = client.seal(helloFrame());
        records += client.seal(echoFrame(QStringLiteral("last")));
        records += client.closeNotify();
        client.send(records);
        QCOMPARE(wire::messageType(client.receive()), wire::type::Hello);
        QCOMPARE(onlyCell(client.receive()), QStringLiteral("last"));
        QVERIFY(client.closedByServer());
    }
    RecordClient client(server.port(), files_->caFile());
    QVERIFY(client.handshake());
    client.send(client.seal(helloFrame()));
    QCOMPARE(wire::messageType(client.receive()), wire::type::Hello);
    // A frame of three bytes that are no CBOR map.
    client.send(client.seal(QByteArray::fromHex("00000003ffffff")));
    QCOMPARE(wire::messageType(client.receive()), wire::type::Error);
    QVERIFY(client.receive().isEmpty());
    QVERIFY(client.endedByServer());
    QVERIFY(client.closedByServer());
}

// After the handshake too, a record begun and never finished is a message
// that never arrives.
void TestTls::unfinishedRecordDroppedAtTheFrameDeadline() {
    ApserverProcess server(sqlite_, tlsArgs(server_) << QStringLiteral("--frame-timeout=1000"));
    QVERIFY(server.start());
    RecordClient client(server.port(), files_->caFile());
    QVERIFY(client.handshake());
    QElapsedTimer clock;
    clock.start();
    client.send(client.seal(helloFrame()).left(8));
    QVERIFY(client.closedByServer());
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(logShows(server, QRegularExpression(QStringLiteral(
                                 "connection closed: No complete message within 1000 ms"))));
}

// As PostgreSQL: a key others may read is refused before anything is served.
void TestTls::keyFileOthersMayReadRefusedAtStart() {
    QTemporaryDir keys;
    const QString key = keys.filePath(QStringLiteral("open.key"));
    QVERIFY(QFile::copy(server_.key, key));
    QVERIFY(QFile::setPermissions(key, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                           QFile::ReadOther));
    for (const bool check : {false, true}) {
        QStringList args{QStringLiteral("--db"), sqlite_, QStringLiteral("--listen=127.0.0.1:0"),
                         QStringLiteral("--tls-cert=") + server_.cert,
                         QStringLiteral("--tls-key=") + key};
        if (check)
            args << QStringLiteral("--check");
        const ProgramRun run = runApserver(args);
        QCOMPARE(run.exitCode, 78);
        QVERIFY2(run.err.contains(QStringLiteral("has mode 0644: others than its owner may read "
                                                 "it")),
                 qPrintable(run.err));
    }
}

int main(int argc, char *argv[]) {
    // Before QApplication: a mount namespace needs a process of one thread.
    const bool ownMounts = enterOwnMountNamespace();
    QApplication app(argc, argv);
    TestTls test(ownMounts);
    return QTest::qExec(&test, argc, argv);
}
#include "test_tls.moc"
