// tessel-apserver's monitoring port against its real readers: Debian's
// Prometheus scraping /metrics after scans on both databases (and promtool
// checking the text), headless Chromium showing the status page after two
// stations scanned, one of them failing, and clients that misbehave on the
// HTTP port while a station's lookups go on. Which networks it answers:
// test_peer_networks.
#include "apserver/monitoring/status_page.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/wire_client.h"
#include "vpd/lookups.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest>
#include <memory>

#include <sys/resource.h>

namespace {

// Starts servers with a monitoring port, sends them lookups as stations do, and checks that the
// figures on the HTTP side agree with what was sent. Scanner tallies its answers under
// "kind/outcome", the same key that Prometheus::query builds from the labels, so the two can be
// compared entry by entry. exchange, get and sample work on the raw HTTP text, while runProgram
// and Prometheus let outside programs read it. Each test that checks counters starts its own
// server, so exact totals can be expected. stationStates needs no server and calls the state
// function directly.
const QHostAddress Loopback(QStringLiteral("127.0.0.1"));

// Prometheus gets its port on the command line, so the number has to be known beforehand. The
// probe stops listening on return, which leaves the port free to be taken; 0 means that listening
// failed.
quint16 freePort() {
    QTcpServer probe;
    return probe.listen(Loopback, 0) ? probe.serverPort() : 0;
}

// The monitoring port a server started with --metrics-listen=127.0.0.1:0 took.
quint16 monitoringPort(ApserverProcess &server) {
    const QRegularExpression line(QStringLiteral("monitoring on 127\\.0\\.0\\.1:(\\d+)"));
    // 0 is no port a client can connect to, so callers use it as the sign that the log line was
    // not found.
    if (!logShows(server, line))
        return 0;
    return line.match(server.log()).captured(1).toUShort();
}

// head keeps the status line and the headers without the blank line that ends them; body is what
// follows it. Both stay empty when status is 0.
struct HttpAnswer {
    int status = 0; // 0: no answer before the connection ended
    QByteArray head;
    QByteArray body;
};

// One request as bytes, from a local address of choice; the answer read
// until the server closes the connection.
HttpAnswer exchange(quint16 port, const QByteArray &request, const QHostAddress &from = {},
                    int timeoutMs = 15000) {
    QTcpSocket socket;
    if (!from.isNull())
        socket.bind(from);
    socket.connectToHost(Loopback, port);
    HttpAnswer answer;
    if (!socket.waitForConnected(5000))
        return answer;
    // write() only fills the buffer; the bytes leave during the waits below. A large request is
    // therefore sent in pieces, and the loop ends if the server closes halfway through.
    socket.write(request);
    QByteArray bytes;
    QDeadlineTimer deadline(timeoutMs);
    // Waiting in steps of 100 ms lets the loop notice both the deadline and a closed connection.
    // Running into the deadline is no error in itself: what arrived until then is still parsed.
    while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        socket.waitForReadyRead(100);
        bytes += socket.readAll();
    }
    // Picks up bytes that arrived together with the close, after the last read in the loop.
    bytes += socket.readAll();
    const qsizetype split = bytes.indexOf("\r\n\r\n");
    if (!bytes.startsWith("HTTP/1.1 ") || split < 0)
        return answer;
    // "HTTP/1.1 " is 9 characters long, so the code is at 9 to 11: "HTTP/1.1 404 Not Found" gives
    // 404.
    answer.status = bytes.mid(9, 3).toInt();
    answer.head = bytes.left(split);
    answer.body = bytes.mid(split + 4);
    return answer;
}

// Asks for the connection to be closed, because exchange() reads until it ends and would otherwise
// wait out its 15 s.
HttpAnswer get(quint16 port, const QByteArray &path, const QHostAddress &from = {}) {
    return exchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", from);
}

// A sample's value in a metrics text, e.g. sample(text, "x_total{kind=\"a\"}"); -1 if absent.
double sample(const QByteArray &text, const QByteArray &name) {
    // The name must be written with its full label set, as in the text. The space after it keeps
    // "x_total" from matching "x_total_more 5" or "x_total{kind=\"a\"} 5".
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    // -1 keeps a missing sample apart from one that is present with the value 0.
    return -1;
}

// A station's lookups, tallied by kind and outcome as its answers show them.
class Scanner {
  public:
    // One Scanner is one connection with one greeting, which the connection counts in the tests
    // rely on.
    Scanner(quint16 port, const QString &dialect, const QHostAddress &from = {})
        : client_(port, from), dialect_(dialect) {
        client_.hello();
    }
    // outcome as the answer shows it: rows, no_row or error.
    QString look(LookupPath path, const QString &serial) {
        return tally(kindOf(path), client_.query(lookupSql(dialect_, path), {serial}));
    }
    // A text the server does not run: refused, of kind other.
    QString refused() {
        return tally(QStringLiteral("other"), client_.query(QStringLiteral("SELECT 1")));
    }
    // A pair that was not met has no entry; value() then gives 0, which is what the server must
    // report for it.
    QHash<QString, int> counts; // "kind/outcome"

  private:
    // Without a default branch a compiler can warn when LookupPath gains a value that is not
    // handled here. The return after the switch serves assembly.
    static QString kindOf(LookupPath path) {
        switch (path) {
        case LookupPath::KeyPartLookup:
            return QStringLiteral("key_part");
        case LookupPath::StatusLookup:
            return QStringLiteral("status");
        case LookupPath::AssemblyLookup:
            break;
        }
        return QStringLiteral("assembly");
    }
    // Errors are sorted out first, so rows are counted only in a successful answer. An error
    // counts as refused when the kind is other and as error for the three lookup kinds. If SELECT
    // 1 were run after all, the result would be "rows" and the caller's comparison would fail.
    QString tally(const QString &kind, const QCborMap &answer) {
        const QString outcome = isError(answer)
                                    ? (kind == QLatin1String("other") ? QStringLiteral("refused")
                                                                      : QStringLiteral("error"))
                                : rowLines(answer).isEmpty() ? QStringLiteral("no_row")
                                                             : QStringLiteral("rows");
        ++counts[kind + QLatin1Char('/') + outcome];
        return outcome;
    }
    WireClient client_;
    QString dialect_;
};

// Debian's Prometheus, scraping one target every second, with its storage
// in a temporary folder.
class Prometheus {
  public:
    // The constructor does not wait for the program, so a test must check started() before it
    // queries. dir_ is declared first and so destroyed last, after the process that writes into it
    // has been ended.
    explicit Prometheus(quint16 target) : port_(freePort()) {
        const QString config = dir_.filePath(QStringLiteral("prometheus.yml"));
        // The indentation is part of the YAML and has to stay in spaces. Prometheus rejects a
        // scrape timeout longer than the interval, so a shorter interval needs a shorter timeout
        // too.
        writeFile(config, QStringLiteral("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                         "scrape_configs:\n  - job_name: tessel-apserver\n"
                                         "    static_configs:\n      - targets: ['127.0.0.1:%1']\n")
                              .arg(target)
                              .toUtf8());
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // With the channels merged, errors land in this file as well, and log() can read it while
        // the process runs. Both settings must come before start() to take effect.
        process_.setStandardOutputFile(dir_.filePath(QStringLiteral("prometheus.log")));
        process_.start(
            QStringLiteral("prometheus"),
            {QStringLiteral("--config.file=") + config,
             QStringLiteral("--storage.tsdb.path=") + dir_.filePath(QStringLiteral("data")),
             QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(port_)});
    }
    ~Prometheus() {
        // terminate() gives Prometheus up to 10 s to shut down in order, and kill() follows if
        // that is not enough. The last wait collects the ended process before QProcess is
        // destroyed.
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished(5000);
    }
    bool started() { return process_.waitForStarted(10000); }
    // The instant vector of a PromQL expression, by its labels kind/outcome
    // (or the whole value under ""); empty while Prometheus does not answer.
    QHash<QString, double> query(const QString &expression) {
        QUrl url(QStringLiteral("http://127.0.0.1:%1/api/v1/query").arg(port_));
        url.setQuery(QUrlQuery{{QStringLiteral("query"), expression}});
        QNetworkReply *reply = network_.get(QNetworkRequest(url));
        // The reply makes progress only while events are processed, which wait() does. The spy is
        // set up before that, so it cannot miss the signal. With no answer the body is empty, the
        // JSON lookups fall through to an empty array, and the result has no entries.
        QSignalSpy done(reply, &QNetworkReply::finished);
        done.wait(10000);
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        QHash<QString, double> values;
        const QJsonArray result =
            QJsonDocument::fromJson(body).object()["data"].toObject()["result"].toArray();
        for (const QJsonValue &item : result) {
            const QJsonObject metric = item.toObject()["metric"].toObject();
            // Series without a kind label share the empty key and the last one wins, so such an
            // expression should yield a single series, like a sum().
            const QString key =
                metric.contains(QLatin1String("kind"))
                    ? metric["kind"].toString() + QLatin1Char('/') + metric["outcome"].toString()
                    : QString();
            // A result's value is a pair of time and text, such as [1700000000, "7"]. The number
            // therefore has to be converted from the string at index 1.
            values[key] = item.toObject()["value"].toArray().at(1).toString().toDouble();
        }
        return values;
    }
    QString log() {
        return QString::fromUtf8(readFile(dir_.filePath(QStringLiteral("prometheus.log"))));
    }

  private:
    QTemporaryDir dir_;
    quint16 port_;
    QProcess process_;
    QNetworkAccessManager network_;
};

// Only the SQLite database lives in dir, so dir must outlive the server that uses it. The tests
// declare it before the server, and locals are destroyed in reverse order.
QString databaseFor(const QString &dialect, QTemporaryDir &dir) {
    if (dialect == QLatin1String("sqlite"))
        return createSqliteDatabase(dir.filePath(QStringLiteral("plant.sqlite")), scanFixtureSql());
    return createPostgresDatabase(scanFixtureSql());
}

// Runs a program to its end within a bound; its exit code, -1 when it did not end.
int runProgram(const QString &program, const QStringList &args, QByteArray *out,
               const QByteArray &input = {}, int timeoutMs = 60000) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(10000))
        return -1;
    process.write(input);
    // Closing the channel gives the program its end of input; promtool reads its standard input up
    // to that point and would otherwise wait.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        // On this path and when the start fails, out keeps what the caller had in it.
        process.kill();
        process.waitForFinished();
        return -1;
    }
    *out = process.readAllStandardOutput() + process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot ending in _data is not a test
// itself but fills the rows for the slot of the same name.
class TestMonitoring : public QObject {
    Q_OBJECT
  private slots:
    void prometheusCountsLookupsByKindAndOutcome_data();
    void prometheusCountsLookupsByKindAndOutcome();
    void statusPageShowsStationsAndTheFailingOne();
    void unreachableDatabaseShowsOnBoth();
    void misbehavingHttpClientsAreRefusedWhileStationsGoOn();
    void strangersShareOneLabel();
    void stationStates_data();
    void stationStates();
    void monitoringIsOffUnlessAskedFor();
};

void TestMonitoring::prometheusCountsLookupsByKindAndOutcome_data() {
    QTest::addColumn<QString>("dialect");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void TestMonitoring::prometheusCountsLookupsByKindAndOutcome() {
    QFETCH(QString, dialect);
    if (dialect == QLatin1String("postgresql"))
        TESSEL_REQUIRE_POSTGRES();
    QTemporaryDir dir;
    ApserverProcess server(databaseFor(dialect, dir),
                           {QStringLiteral("--metrics-listen=127.0.0.1:0")});
    QVERIFY2(server.start(), qPrintable(server.log()));
    const quint16 metrics = monitoringPort(server);
    QVERIFY2(metrics != 0, qPrintable(server.log()));

    // The answers below add up to the figures checked later: three key_part, one status, two
    // assembly and one refused text make 7, and the unknown serial was asked for three times,
    // which makes 3 without a row.
    Scanner station(server.port(), dialect);
    QCOMPARE(station.look(LookupPath::KeyPartLookup, fixture::KeyPartSerial),
             QStringLiteral("rows"));
    QCOMPARE(station.look(LookupPath::KeyPartLookup, fixture::UnknownSerial),
             QStringLiteral("no_row"));
    QCOMPARE(station.look(LookupPath::KeyPartLookup, fixture::UnknownSerial),
             QStringLiteral("no_row"));
    QCOMPARE(station.look(LookupPath::StatusLookup, fixture::StatusSerial), QStringLiteral("rows"));
    QCOMPARE(station.look(LookupPath::AssemblyLookup, fixture::AssemblySerial),
             QStringLiteral("rows"));
    QCOMPARE(station.look(LookupPath::AssemblyLookup, fixture::UnknownSerial),
             QStringLiteral("no_row"));
    QCOMPARE(station.refused(), QStringLiteral("refused"));

    // The text as Prometheus' own checker reads it: no lint, no serial.
    const HttpAnswer answer = get(metrics, "/metrics");
    QCOMPARE(answer.status, 200);
    QVERIFY(answer.head.contains("Content-Type: text/plain; version=0.0.4"));
    QByteArray lint;
    QCOMPARE(runProgram(QStringLiteral("promtool"),
                        {QStringLiteral("check"), QStringLiteral("metrics")}, &lint, answer.body),
             0);
    // Anything promtool prints fails the test, even with exit code 0, since runProgram joins
    // standard output and standard error.
    QVERIFY2(lint.trimmed().isEmpty(), lint.constData());
    QVERIFY(!answer.body.contains(fixture::KeyPartSerial.toUtf8()));
    QVERIFY(!answer.body.contains(fixture::UnknownSerial.toUtf8()));
    QCOMPARE(sample(answer.body, "tessel_apserver_database_up"), 1.0);
    // One station has connected, and its connection is still open. The HTTP request that fetched
    // this text must not count as one.
    QCOMPARE(sample(answer.body, "tessel_apserver_stations_connected"), 1.0);
    QCOMPARE(sample(answer.body, "tessel_apserver_connections_total"), 1.0);
    QVERIFY(sample(answer.body, "tessel_apserver_answer_bytes_total") > 100);
    QCOMPARE(sample(answer.body, "tessel_apserver_refusals_total{reason=\"policy\"}"), 1.0);
    // The refused text is included: six lookups and one refusal make 7.
    QCOMPARE(sample(answer.body, "tessel_apserver_station_lookups_total{station=\"127.0.0.1\"}"),
             7.0);
    QCOMPARE(sample(answer.body, "tessel_apserver_station_no_rows_total{station=\"127.0.0.1\"}"),
             3.0);
    // The bound also catches a wrong unit: 30 MB given in kilobytes would be about 30000 and fail.
    QVERIFY(sample(answer.body, "process_resident_memory_bytes") > 1e6);
    QVERIFY(sample(answer.body, "process_open_fds") > 3);

    // Started after the last lookup, so the counters no longer change and any successful scrape
    // shows the final values.
    Prometheus prometheus(metrics);
    QVERIFY(prometheus.started());
    // Every kind and outcome is a series, those never met at 0.
    const QString expression = QStringLiteral("tessel_apserver_lookups_total");
    QHash<QString, double> seen;
    QDeadlineTimer deadline(60000);
    // Scanner knows four kinds and four outcomes, and 4 x 4 makes the 16 series waited for. Until
    // the first scrape is stored the query yields fewer, so it is repeated every half second for
    // up to a minute.
    while (seen.size() < 16 && !deadline.hasExpired()) {
        QTest::qWait(500);
        seen = prometheus.query(expression);
    }
    QVERIFY2(seen.size() == 16, qPrintable(prometheus.log()));
    // The loop runs over what Prometheus returned, not over the tally, so pairs that were not sent
    // are checked too: status/error must be 0, key_part/no_row must be 2.
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        QVERIFY2(it.value() == station.counts.value(it.key()),
                 qPrintable(QStringLiteral("%1: %2 in Prometheus, %3 sent")
                                .arg(it.key())
                                .arg(it.value())
                                .arg(station.counts.value(it.key()))));
    // sum() drops the labels, so the value is found under the empty key. The refused text is timed
    // as well, hence 7.
    QCOMPARE(prometheus.query(QStringLiteral("sum(tessel_apserver_lookup_duration_seconds_count)"))
                 .value(QString()),
             7.0);
    QCOMPARE(prometheus.query(QStringLiteral("tessel_apserver_database_up")).value(QString()), 1.0);
    // Prometheus writes "up" itself after each scrape; 1 means that the last one succeeded.
    QCOMPARE(prometheus.query(QStringLiteral("up{job=\"tessel-apserver\"}")).value(QString()), 1.0);
}

void TestMonitoring::statusPageShowsStationsAndTheFailingOne() {
    QTemporaryDir dir;
    ApserverProcess server(databaseFor(QStringLiteral("sqlite"), dir),
                           {QStringLiteral("--metrics-listen=127.0.0.1:0")});
    QVERIFY2(server.start(), qPrintable(server.log()));
    const quint16 metrics = monitoringPort(server);
    QVERIFY(metrics != 0);
    const QString dialect = QStringLiteral("sqlite");
    // Two loopback addresses make two stations out of one machine.
    Scanner good(server.port(), dialect, QHostAddress(QStringLiteral("127.0.0.2")));
    Scanner failing(server.port(), dialect, QHostAddress(QStringLiteral("127.0.0.3")));
    // Three rounds of two lookups give the 6 for today and the 3 without a row expected in this
    // station's table row.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(good.look(LookupPath::KeyPartLookup, fixture::KeyPartSerial),
                 QStringLiteral("rows"));
        QCOMPARE(good.look(LookupPath::StatusLookup, fixture::UnknownSerial),
                 QStringLiteral("no_row"));
    }
    QCOMPARE(failing.look(LookupPath::KeyPartLookup, fixture::KeyPartSerial),
             QStringLiteral("rows"));
    // The refusal has to come last: a station is failing because of its latest lookup, not because
    // of an earlier one.
    QCOMPARE(failing.refused(), QStringLiteral("refused"));

    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(metrics);
    const QString profile = dir.filePath(QStringLiteral("chromium"));
    // Chromium refuses to run as root with its sandbox on. Its own profile folder keeps the run
    // apart from any other Chromium of the user.
    const QStringList common{QStringLiteral("--headless"),
                             QStringLiteral("--no-sandbox"),
                             QStringLiteral("--disable-gpu"),
                             QStringLiteral("--no-first-run"),
                             QStringLiteral("--user-data-dir=") + profile,
                             QStringLiteral("--window-size=1280,800")};
    // Receives the page as Chromium parsed it, followed by the messages from standard error. The
    // checks therefore search the text and do not compare it as a whole.
    QByteArray dom;
    QCOMPARE(runProgram(QStringLiteral("chromium"),
                        common + QStringList{QStringLiteral("--dump-dom"), url}, &dom),
             0);
    // Group 1 is the state class and group 2 the cells. The lazy match ends at the first </tr> and
    // does not run on into other stations' rows. The dot does not match a line break, so a row has
    // to stay on one line in the page.
    auto row = [&dom](const char *address) {
        const QRegularExpression re(
            QStringLiteral("<tr class=\"station (\\w+)\" data-station=\"%1\">"
                           "(.*?)</tr>")
                .arg(QRegularExpression::escape(QLatin1String(address))));
        return re.match(QString::fromUtf8(dom));
    };
    // Takes plain text only: a cell that contains a tag does not match and gives an empty string,
    // which fails the comparisons below.
    auto cell = [](const QRegularExpressionMatch &row, const char *name) {
        const QRegularExpression re(
            QStringLiteral("<td class=\"%1\">([^<]*)</td>").arg(QLatin1String(name)));
        return re.match(row.captured(2)).captured(1);
    };
    const QRegularExpressionMatch goodRow = row("127.0.0.2");
    const QRegularExpressionMatch failingRow = row("127.0.0.3");
    QVERIFY2(goodRow.hasMatch() && failingRow.hasMatch(), dom.constData());
    QCOMPARE(goodRow.captured(1), QStringLiteral("ok"));
    QCOMPARE(cell(goodRow, "today"), QStringLiteral("6"));
    QCOMPARE(cell(goodRow, "norow"), QStringLiteral("3"));
    // A lookup without a row is a normal answer, so three of them leave the error count at 0.
    QCOMPARE(cell(goodRow, "errors"), QStringLiteral("0"));
    QCOMPARE(failingRow.captured(1), QStringLiteral("failing"));
    QCOMPARE(cell(failingRow, "today"), QStringLiteral("2"));
    QCOMPARE(cell(failingRow, "errors"), QStringLiteral("1"));
    QVERIFY(cell(failingRow, "state").contains(QStringLiteral("失敗")));
    QVERIFY(dom.contains("id=\"database\">可連線 reachable"));
    QVERIFY(dom.contains("id=\"connected\">2<"));
    // The hour's chart, drawn by the server: this minute's bar is there.
    QVERIFY(dom.contains("<svg") && dom.contains("class=\"bar errors\""));
    // Without scripts the dumped page shows the server's own markup, not something built in the
    // browser.
    QVERIFY(!dom.contains("<script"));

    // Kept beside the test for a person to look at.
    const QString shot = QDir::current().filePath(QStringLiteral("monitoring-status-page.png"));
    // A picture left from an earlier run would otherwise satisfy the size check below.
    QFile::remove(shot);
    QByteArray out;
    QCOMPARE(runProgram(QStringLiteral("chromium"),
                        common + QStringList{QStringLiteral("--screenshot=") + shot, url}, &out),
             0);
    QVERIFY2(QFileInfo(shot).size() > 1000, out.constData());
}

void TestMonitoring::unreachableDatabaseShowsOnBoth() {
    // Nothing listens on port 1: the server serves, and its lookups fail.
    ApserverProcess server(
        QStringLiteral("postgresql://tessel@127.0.0.1:1/plant?connect_timeout=2"),
        {QStringLiteral("--metrics-listen=127.0.0.1:0")});
    QVERIFY2(server.start(), qPrintable(server.log()));
    const quint16 metrics = monitoringPort(server);
    QVERIFY(metrics != 0);
    Scanner station(server.port(), QStringLiteral("postgresql"));
    // The outcome is error and not refused: the server accepts the text but cannot run it.
    QCOMPARE(station.look(LookupPath::KeyPartLookup, fixture::KeyPartSerial),
             QStringLiteral("error"));

    const QByteArray text = get(metrics, "/metrics").body;
    QCOMPARE(sample(text, "tessel_apserver_database_up"), 0.0);
    const double since = sample(text, "tessel_apserver_database_changed_timestamp_seconds");
    // The value must be in seconds and recent. Milliseconds would be about a thousand times too
    // large, and the -1 for a missing sample is far off as well, so both fail.
    QVERIFY(qAbs(since - QDateTime::currentSecsSinceEpoch()) < 60);
    QCOMPARE(sample(text, "tessel_apserver_lookups_total{kind=\"key_part\",outcome=\"error\"}"),
             1.0);
    QCOMPARE(sample(text, "tessel_apserver_station_errors_total{station=\"127.0.0.1\"}"), 1.0);
    // Nor the database's address in a label or on the page.
    QVERIFY(!text.contains("127.0.0.1:1/"));

    const QByteArray page = get(metrics, "/").body;
    QVERIFY(page.contains("class=\"server down\""));
    QVERIFY(page.contains("無法連線 unreachable"));
    QVERIFY(page.contains("<tr class=\"station failing\" data-station=\"127.0.0.1\">"));
    QVERIFY(!page.contains("127.0.0.1:1/"));
}

void TestMonitoring::misbehavingHttpClientsAreRefusedWhileStationsGoOn() {
    // A thousand sockets of the test's own, and the server's.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit up to the hard one without privileges. Child processes
    // inherit it, so this has to happen before server.start().
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    QTemporaryDir dir;
    ApserverProcess server(databaseFor(QStringLiteral("sqlite"), dir),
                           {QStringLiteral("--metrics-listen=127.0.0.1:0")});
    QVERIFY2(server.start(), qPrintable(server.log()));
    const quint16 metrics = monitoringPort(server);
    QVERIFY(metrics != 0);
    Scanner station(server.port(), QStringLiteral("sqlite"));

    // Unknown paths and methods: answered, and nothing else.
    QCOMPARE(get(metrics, "/etc/passwd").status, 404);
    // exchange() sends the path as it stands, so the server itself has to deal with the "..". This
    // request and the one before it are the two 404 answers counted at the end.
    QCOMPARE(get(metrics, "/metrics/../x").status, 404);
    const HttpAnswer post = exchange(metrics, "POST /metrics HTTP/1.1\r\nHost: x\r\n"
                                              "Content-Length: 2\r\n\r\nab");
    // 405 must come with an Allow header that names the permitted methods. With the DELETE below
    // this makes two such answers, the number checked at the end.
    QCOMPARE(post.status, 405);
    QVERIFY(post.head.contains("Allow: GET"));
    QCOMPARE(exchange(metrics, "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n").status, 405);

    // Oversized: a header of 64 KiB, and a body of 1 MiB; cut off unanswered.
    QCOMPARE(exchange(metrics, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                                   QByteArray(64 * 1024, 'a') + "\r\n\r\n")
                 .status,
             0);
    // The announced length is true, 1024 * 1024 = 1048576, so the size is what gets the request
    // cut off. With the long header above it makes the two refusals for size counted at the end.
    QCOMPARE(exchange(metrics, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                                   QByteArray(1024 * 1024, 'b'))
                 .status,
             0);

    // Slow: half a request, then nothing; closed within the bound.
    {
        QTcpSocket slow;
        slow.connectToHost(Loopback, metrics);
        QVERIFY(slow.waitForConnected(5000));
        // The text breaks off inside a header name, without the blank line that ends a request, so
        // the server has nothing complete to answer.
        slow.write("GET /metrics HTTP/1.1\r\nHo");
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(slow.state() == QAbstractSocket::UnconnectedState, 15000);
        // The server has to close within 10 s. The longer wait above lets a late close be told
        // from none.
        QVERIFY(clock.elapsed() < 10000);
        QVERIFY(slow.readAll().isEmpty());
        QCOMPARE(station.look(LookupPath::KeyPartLookup, fixture::KeyPartSerial),
                 QStringLiteral("rows"));
    }

    // A thousand connections at once: a few are held, the rest closed; the
    // station's lookups go on meanwhile, and so does the port afterwards.
    {
        // The vector keeps the sockets alive, so connections end because the server closes them,
        // not because the client side goes away.
        std::vector<std::unique_ptr<QTcpSocket>> crowd;
        int closed = 0; // by the server, once connected
        for (int i = 0; i < 1000; ++i) {
            crowd.push_back(std::make_unique<QTcpSocket>());
            connect(crowd.back().get(), &QTcpSocket::disconnected, this, [&closed] { ++closed; });
            // connectToHost() returns at once and the handshakes go on while events are processed,
            // so the connections overlap. disconnected() is emitted only for a socket that had
            // been connected, so failed attempts do not count as closed.
            crowd.back()->connectToHost(Loopback, metrics);
        }
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 20; ++i)
            QCOMPARE(station.look(LookupPath::KeyPartLookup, fixture::KeyPartSerial),
                     QStringLiteral("rows"));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        // A busy machine drops some handshakes for the kernel to retry later.
        QTRY_VERIFY_WITH_TIMEOUT(closed >= 900, 90000);
        // The server holds its few, not the crowd.
        const int descriptors = QDir(QStringLiteral("/proc/%1/fd").arg(server.processId()))
                                    .entryList(QDir::Files | QDir::System)
                                    .size();
        // The limit lies far below the thousand connections, so a server that kept them open would
        // exceed it.
        QVERIFY2(descriptors < 100, qPrintable(QString::number(descriptors)));
        // closed is declared after crowd and so goes out of scope first. Cutting the connections
        // here keeps the sockets' destructors from calling the lambda with a dead reference.
        for (const auto &socket : crowd)
            socket->disconnect(this);
    }
    HttpAnswer after;
    // The port may still be busy with the crowd, so the request is repeated until it gets a 200.
    // The assignment inside the condition keeps that answer for the checks below.
    QTRY_VERIFY_WITH_TIMEOUT((after = get(metrics, "/metrics")).status == 200, 20000);
    // Each one closed was refused at once, or held and cut off at the time bound.
    QVERIFY(sample(after.body, "tessel_apserver_http_refusals_total{reason=\"connections\"}") +
                sample(after.body, "tessel_apserver_http_refusals_total{reason=\"time\"}") >=
            900);
    QCOMPARE(sample(after.body, "tessel_apserver_http_refusals_total{reason=\"size\"}"), 2.0);
    // The half request sent earlier was closed for this reason, so at least one must be counted.
    QVERIFY(sample(after.body, "tessel_apserver_http_refusals_total{reason=\"time\"}") >= 1);
    QCOMPARE(sample(after.body, "tessel_apserver_http_responses_total{code=\"404\"}"), 2.0);
    QCOMPARE(sample(after.body, "tessel_apserver_http_responses_total{code=\"405\"}"), 2.0);
    // What the bad clients did is gone: no socket of theirs stays.
    QVERIFY(sample(after.body, "process_open_fds") < 100);
}

void TestMonitoring::strangersShareOneLabel() {
    QTemporaryDir dir;
    ApserverProcess server(databaseFor(QStringLiteral("sqlite"), dir),
                           {QStringLiteral("--metrics-listen=127.0.0.1:0")});
    QVERIFY2(server.start(), qPrintable(server.log()));
    const quint16 metrics = monitoringPort(server);
    QVERIFY(metrics != 0);
    // 300 addresses, one lookup each: the first 256 are named.
    for (int i = 0; i < 300; ++i) {
        const QHostAddress from(QStringLiteral("127.0.%1.%2").arg(1 + i / 200).arg(1 + i % 200));
        Scanner station(server.port(), QStringLiteral("sqlite"), from);
        QCOMPARE(station.look(LookupPath::KeyPartLookup, fixture::UnknownSerial),
                 QStringLiteral("no_row"));
    }
    const QByteArray text = get(metrics, "/metrics").body;
    // 256 named stations and the shared label "other" make 257 series.
    QCOMPARE(text.count("tessel_apserver_station_lookups_total{station="), 257);
    // 300 - 256 = 44 addresses came too late for a name, with one lookup each.
    QCOMPARE(sample(text, "tessel_apserver_station_lookups_total{station=\"other\"}"), 44.0);
    QCOMPARE(sample(text, "tessel_apserver_station_lookups_total{station=\"127.0.1.1\"}"), 1.0);
}

void TestMonitoring::stationStates_data() {
    QTest::addColumn<int>("connections");
    QTest::addColumn<bool>("lastFailed");
    QTest::addColumn<qint64>("meanGapMinutes"); // 0: not known yet
    QTest::addColumn<qint64>("silentMinutes");  // since its last lookup
    QTest::addColumn<int>("state");
    // The states go through the table as int, so the enum need not be registered as a Qt metatype.
    const int ok = int(apserver::StationState::Ok), silent = int(apserver::StationState::Silent),
              failing = int(apserver::StationState::Failing),
              idle = int(apserver::StationState::Idle);
    QTest::newRow("scanning") << 1 << false << qint64(2) << qint64(1) << ok;
    QTest::newRow("its last lookup failed") << 1 << true << qint64(2) << qint64(1) << failing;
    // Failing takes precedence over silent: 60 minutes is well past the 10 allowed here, and the
    // state is still failing.
    QTest::newRow("failed, then quiet") << 1 << true << qint64(2) << qint64(60) << failing;
    // Three pauses of 4 minutes allow 12, so 13 minutes is silent and the 11 of the next row is
    // still ok.
    QTest::newRow("quiet past three pauses") << 1 << false << qint64(4) << qint64(13) << silent;
    QTest::newRow("quiet within three pauses") << 1 << false << qint64(4) << qint64(11) << ok;
    // Three pauses of 1 minute would allow only 3, so the lower bound of 10 applies: 9 is ok, 11
    // in the next row is silent.
    QTest::newRow("short pauses: 10 min at least") << 1 << false << qint64(1) << qint64(9) << ok;
    QTest::newRow("short pauses, 11 min quiet") << 1 << false << qint64(1) << qint64(11) << silent;
    // A mean pause of 0 means unknown, not zero length. Taken as a length it would make this
    // station silent after 10 minutes.
    QTest::newRow("one lookup: no pace known") << 1 << false << qint64(0) << qint64(600) << ok;
    QTest::newRow("gone") << 0 << false << qint64(2) << qint64(1) << idle;
}

void TestMonitoring::stationStates() {
    QFETCH(int, connections);
    QFETCH(bool, lastFailed);
    QFETCH(qint64, meanGapMinutes);
    QFETCH(qint64, silentMinutes);
    QFETCH(int, state);
    // The same now is used for the last lookup and for the call, so the silence is exact and does
    // not depend on how fast the test runs.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    apserver::StationFigures station;
    station.connections = connections;
    station.lastFailed = lastFailed;
    station.meanGapMs = meanGapMinutes * 60000;
    station.lastLookupMs = now - silentMinutes * 60000;
    QCOMPARE(int(apserver::stationState(station, now)), state);
}

void TestMonitoring::monitoringIsOffUnlessAskedFor() {
    QTemporaryDir dir;
    ApserverProcess server(databaseFor(QStringLiteral("sqlite"), dir));
    QVERIFY2(server.start(), qPrintable(server.log()));
    QVERIFY(!server.log().contains(QStringLiteral("monitoring on")));
    // Both arguments are unusable, so the exit code alone would not tell which one was turned
    // down; the message checked below names the option.
    const ProgramRun bad = runApserver(
        {QStringLiteral("--db=sqlite:/nonexistent"), QStringLiteral("--metrics-listen=nowhere")});
    QCOMPARE(bad.exitCode, 2);
    QVERIFY(bad.err.contains(QStringLiteral("--metrics-listen needs ADDR:PORT")));
}

// Gives the tests a QCoreApplication, whose event loop the sockets and network replies need,
// without requiring a display.
QTEST_GUILESS_MAIN(TestMonitoring)
#include "test_monitoring.moc"
