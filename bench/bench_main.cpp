// tessel-bench: load generator and in-process baselines for tessel-apserver,
// and the writer of bench/results.md. Every measuring subcommand prints
// "key value" lines that scripts/bench.sh gathers for the report.

#include "apserver/server.h"
#include "bench/engine_baseline.h"
#include "bench/report.h"
#include "bench/sample_serials.h"
#include "bench/station_link.h"
#include "bench/stats.h"
#include "db/fail.h"
#include "db/sql_text.h"
#include "tests/support/wire_client.h"
#include "vpd/lookups.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <libpq-fe.h>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// --name value pairs after the subcommand.
class Arguments {
  public:
    // Pairs start at index 2, behind the program's name and the subcommand. For "latency --port
    // 5433 --count 10" the loop visits 2 and 4 and stores port and count without their dashes. A
    // name given twice keeps its last value.
    explicit Arguments(const QStringList &args) {
        for (int i = 2; i + 1 < args.size(); i += 2) {
            if (!args[i].startsWith(QLatin1String("--")))
                fail(QStringLiteral("unexpected argument ") + args[i]);
            values_.insert(args[i].mid(2), args[i + 1]);
        }
    }
    // The form for required options: a missing name ends the run through fail(). An option given
    // with an empty value counts as present.
    QString text(const char *name) const {
        const QString key = QString::fromLatin1(name);
        if (!values_.contains(key))
            fail(QStringLiteral("--%1 is required").arg(key));
        return values_.value(key);
    }
    QString text(const char *name, const QString &fallback) const {
        return values_.value(QString::fromLatin1(name), fallback);
    }
    // The fallback serves a missing option only. One that is present but is not a whole number, or
    // is negative, ends the run instead of being replaced.
    qint64 number(const char *name, qint64 fallback) const {
        const QString key = QString::fromLatin1(name);
        if (!values_.contains(key))
            return fallback;
        bool ok = false;
        const qint64 v = values_.value(key).toLongLong(&ok);
        if (!ok || v < 0)
            fail(QStringLiteral("--%1 needs a number").arg(key));
        return v;
    }

  private:
    QHash<QString, QString> values_;
};

// Each line is flushed at once: into a pipe or file stdout is buffered in blocks, and the figures
// before a long measurement would wait there. Three decimals are kept, so 12.3456 prints as
// 12.346.
void put(const QString &key, double value) {
    std::printf("%s %.3f\n", qPrintable(key), value);
    std::fflush(stdout);
}

// One set of samples becomes two lines: the key "lat.x.server" gives lat.x.server.median_us and
// lat.x.server.p99_us. The samples must be in microseconds, as microsSince() returns them, since
// the suffix states the unit.
void putSummary(const QString &key, const std::vector<double> &samples) {
    const Summary s = summarize(samples);
    put(key + QStringLiteral(".median_us"), s.median);
    put(key + QStringLiteral(".p99_us"), s.p99);
}

// Divided as a double, so that parts of a microsecond survive: 1500 ns gives 1.5.
double microsSince(const QElapsedTimer &clock) {
    return double(clock.nsecsElapsed()) / 1000.0;
}

// One scan's requests: the key-part lookup, then (fallback) the status lookup.
struct ScanPlan {
    QString serial;
    // paths and frames run in parallel: frames[i] is the encoded request for paths[i], in the
    // order in which a scan sends them.
    std::vector<LookupPath> paths;
    std::vector<QByteArray> frames;
};

// Builds the requests ahead of the timed loops, so that composing SQL and encoding frames is no
// part of a measured round trip. The dialect picks the SQL text and has to be that of the server
// the frames go to. There is one plan for each serial, in the same order; callers index modulo the
// number of plans and so need at least one.
std::vector<ScanPlan> plansFor(ScanKind kind, const QStringList &serials, const QString &dialect) {
    std::vector<ScanPlan> plans;
    for (const QString &serial : serials) {
        ScanPlan plan{serial, {}, {}};
        switch (kind) {
        case ScanKind::KeyPart:
            plan.paths = {LookupPath::KeyPartLookup};
            break;
        case ScanKind::StatusFallback:
            plan.paths = {LookupPath::KeyPartLookup, LookupPath::StatusLookup};
            break;
        case ScanKind::Assembly:
            plan.paths = {LookupPath::AssemblyLookup};
            break;
        }
        for (LookupPath path : plan.paths)
            plan.frames.push_back(lookupFrame(lookupSql(dialect, path), serial));
        plans.push_back(std::move(plan));
    }
    return plans;
}

// The server's own query backend, called in this process: the engine's cost
// plus what the backend adds per request, without the wire and the threads.
std::unique_ptr<apserver::QueryBackend> openServerBackend(const QString &spec) {
    // Only the database is filled in; the other options keep the defaults of ServerOptions.
    apserver::ServerOptions options;
    QString error;
    if (!plantdb::parseDatabaseSpec(spec, &options.database, &error))
        fail(error);
    return apserver::makeWaitingBackend(options, QStringLiteral("bench-backend"));
}

// Through the server, in process (the engine alone, and the server's backend
// alone), and the empty round trips of the same count, taken in turn for
// each scan so that the machine's noise falls on all of them alike. The ratio
// is taken per scan: the samples mix lookups of different sizes, and the
// medians of such mixtures, each taken apart, may fall in different modes.
int latency(const Arguments &args) {
    const QString label = args.text("label");
    const SampleSerials samples = readSampleSerials(args.text("samples"));
    const qint64 count = args.number("count", 2000);
    const qint64 warmup = args.number("warmup", 200);
    auto engine = openEngineBaseline(args.text("db"));
    auto backend = openServerBackend(args.text("db"));
    WireClient client;
    client.open(quint16(args.number("port", 0)));
    // The frames below carry SQL written for the engine's dialect and go to the server as they
    // are, so the two must agree. The check cannot tell two databases of the same dialect apart:
    // --db and --port have to be given for the same one.
    if (client.dialect() != engine->dialect())
        fail(QStringLiteral("the server speaks %1, the database is %2")
                 .arg(client.dialect(), engine->dialect()));
    const QByteArray ping = pingFrame();

    for (ScanKind kind : AllScanKinds) {
        const auto plans = plansFor(kind, samples.of(kind), engine->dialect());
        std::vector<double> server, inProcess, roundTrips, inBackend, ratios;
        // The warm-up rounds do the same work but are not kept: with the defaults i runs from 0 to
        // 2199 and samples are kept from 200 on. Serials are used again in turn when there are
        // fewer of them than rounds: with 50 plans, round 57 takes plan 7.
        for (qint64 i = 0; i < warmup + count; ++i) {
            const ScanPlan &plan = plans[size_t(i) % plans.size()];
            const bool measured = i >= warmup;
            // One slot for each kind of work, not for each turn: 0 the server, 1 the engine, 2 the
            // pings, 3 the backend. The order of the turns can shift without mixing up the
            // figures.
            double t[4] = {};
            for (int turn = 0; turn < 4; ++turn) {
                // Each round starts one step later: round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2,
                // 3, 0. No kind of work keeps the same place in every round.
                const int what = int((turn + i) % 4);
                QElapsedTimer clock;
                clock.start();
                if (what == 0) {
                    // Overwritten by each request, so the check below is on the last one. In a
                    // fallback scan the key-part lookup may come back empty; the status lookup
                    // behind it has to find the serial.
                    int rows = 0;
                    for (const QByteArray &frame : plan.frames)
                        rows = int(resultRows(client.roundTrip(frame)));
                    t[0] = microsSince(clock);
                    if (rows == 0)
                        fail(QStringLiteral("server found nothing for %1").arg(plan.serial));
                } else if (what == 1) {
                    int rows = 0;
                    for (LookupPath path : plan.paths)
                        rows = engine->run(path, plan.serial);
                    t[1] = microsSince(clock);
                    if (rows == 0)
                        fail(QStringLiteral("engine found nothing for %1").arg(plan.serial));
                } else if (what == 2) {
                    // One ping for each request of the plan: a fallback scan is set against two
                    // round trips, the others against one. Only so can t[2] be added to the
                    // engine's time in the ratio.
                    for (size_t k = 0; k < plan.frames.size(); ++k)
                        client.roundTrip(ping);
                    t[2] = microsSince(clock);
                } else {
                    qsizetype rows = 0;
                    for (LookupPath path : plan.paths) {
                        const apserver::QueryOutcome outcome =
                            backend->run(lookupSql(engine->dialect(), path), {plan.serial});
                        // Looked at before the rows: a failed lookup is then reported with its own
                        // error and not as a serial that was not found.
                        if (!outcome.ok)
                            fail(outcome.error);
                        rows = outcome.result.rows.size();
                    }
                    t[3] = microsSince(clock);
                    if (rows == 0)
                        fail(QStringLiteral("backend found nothing for %1").arg(plan.serial));
                }
            }
            if (measured) {
                server.push_back(t[0]);
                inProcess.push_back(t[1]);
                roundTrips.push_back(t[2]);
                inBackend.push_back(t[3]);
                // How many times the bare cost a lookup through the server takes: 300 us against
                // 100 us in the engine and 150 us of round trips gives 300 / 250 = 1.2. The
                // backend's time in t[3] is reported separately and has no part in it.
                ratios.push_back(t[0] / (t[1] + t[2]));
            }
        }
        const QString key = QStringLiteral("lat.%1.%2").arg(label, scanKindName(kind));
        putSummary(key + QStringLiteral(".server"), server);
        putSummary(key + QStringLiteral(".inproc"), inProcess);
        putSummary(key + QStringLiteral(".ping"), roundTrips);
        putSummary(key + QStringLiteral(".backend"), inBackend);
        put(key + QStringLiteral(".ratio.median"), summarize(ratios).median);
        // All plans of one kind have the same number of requests, so the first one speaks for
        // them: 2 for the fallback, 1 for the others.
        put(key + QStringLiteral(".requests"), double(plans.front().frames.size()));
    }
    return 0;
}

// The cost of the monitoring: one client's scans against two servers of the
// same database, one without the monitoring port and one with it, scraped
// every second (by Prometheus, started by scripts/bench.sh), taken in turn
// so that the machine's noise falls on both alike.
int monitoringCost(const Arguments &args) {
    const SampleSerials samples = readSampleSerials(args.text("samples"));
    const qint64 seconds = args.number("seconds", 30);
    WireClient off, on;
    off.open(quint16(args.number("port-off", 0)));
    on.open(quint16(args.number("port-on", 0)));
    std::vector<std::vector<ScanPlan>> plans;
    // Built once, with the dialect of the server without monitoring, and sent to both servers, so
    // both have to speak it.
    for (ScanKind kind : AllScanKinds)
        plans.push_back(plansFor(kind, samples.of(kind), off.dialect()));
    std::vector<double> timesOff, timesOn;
    QElapsedTimer run;
    run.start();
    // The time is looked at between rounds only. The last scan still runs on both servers, so
    // timesOff and timesOn have the same length and one mon.scans figure covers both.
    for (qint64 i = 0; run.elapsed() < seconds * 1000; ++i) {
        const auto &kindPlans = plans[size_t(i) % plans.size()];
        // The remainder of i picks the kind and the quotient the serial, so the kinds alternate
        // and the serial moves on once each kind has had its turn. With three kinds, i = 7 gives
        // kind 1 and serial 2, wrapped at that kind's own number of plans.
        const ScanPlan &plan = kindPlans[size_t(i / qint64(plans.size())) % kindPlans.size()];
        for (int turn = 0; turn < 2; ++turn) {
            // Even rounds ask the server without monitoring first, odd rounds the other one: i = 1
            // gives true on turn 0 and false on turn 1.
            const bool withMonitoring = (turn + i) % 2 == 1;
            WireClient &client = withMonitoring ? on : off;
            QElapsedTimer clock;
            clock.start();
            qsizetype rows = 0;
            for (const QByteArray &frame : plan.frames)
                rows = resultRows(client.roundTrip(frame));
            (withMonitoring ? timesOn : timesOff).push_back(microsSince(clock));
            if (rows == 0)
                fail(QStringLiteral("server found nothing for %1").arg(plan.serial));
        }
    }
    putSummary(QStringLiteral("mon.off"), timesOff);
    putSummary(QStringLiteral("mon.on"), timesOn);
    put(QStringLiteral("mon.scans"), double(timesOn.size()));
    return 0;
}

// The same lookups on one server over a plain link and over a TLS link, both
// established (the handshake is once per station start), taken in turn and
// compared per scan, as the latency above.
int tlsLatency(const Arguments &args) {
    const QString label = args.text("label");
    const SampleSerials samples = readSampleSerials(args.text("samples"));
    const qint64 count = args.number("count", 2000);
    const qint64 warmup = args.number("warmup", 200);
    const quint16 port = quint16(args.number("port", 0));
    const auto anchors = QSslCertificate::fromPath(args.text("tls-ca"));
    // Qt returns an empty list both for a path that matches no file and for a file without a
    // certificate, so this one check covers both before any link is opened.
    if (anchors.isEmpty())
        fail(QStringLiteral("no certificate in ") + args.text("tls-ca"));
    WireClient links[2];
    // Index 0 is the plain link and index 1 the TLS link from here on, in times[] as well. TLS has
    // to be chosen before open() makes the connection.
    links[1].useTls(anchors);
    for (WireClient &link : links)
        link.open(port);

    for (ScanKind kind : AllScanKinds) {
        const auto plans = plansFor(kind, samples.of(kind), links[0].dialect());
        std::vector<double> times[2], ratios;
        for (qint64 i = 0; i < warmup + count; ++i) {
            const ScanPlan &plan = plans[size_t(i) % plans.size()];
            for (int turn = 0; turn < 2; ++turn) {
                const int which = int((turn + i) % 2);
                QElapsedTimer clock;
                clock.start();
                int rows = 0;
                for (const QByteArray &frame : plan.frames)
                    rows = int(resultRows(links[which].roundTrip(frame)));
                const double took = microsSince(clock);
                if (rows == 0)
                    fail(QStringLiteral("server found nothing for %1").arg(plan.serial));
                if (i >= warmup)
                    times[which].push_back(took);
            }
            // Both turns of this round have pushed their sample by now, so the two back() values
            // belong to the same serial. During the warm-up both vectors are still empty and
            // back() would be undefined. Above 1 the TLS link is slower: 220 us against 200 us
            // gives 1.1.
            if (i >= warmup)
                ratios.push_back(times[1].back() / times[0].back());
        }
        const QString key = QStringLiteral("lat.tls.%1.%2").arg(label, scanKindName(kind));
        putSummary(key + QStringLiteral(".plain"), times[0]);
        putSummary(key + QStringLiteral(".tls"), times[1]);
        put(key + QStringLiteral(".ratio.median"), summarize(ratios).median);
    }
    return 0;
}

// "P" or "P1,P2,...": the ports of the servers the stations are split between.
std::vector<quint16> portsOf(const QString &text) {
    // The split keeps empty parts, so a trailing comma or an empty text fails as a part that is no
    // number. The range is checked before the cast, which would otherwise wrap 65537 to port 1.
    std::vector<quint16> ports;
    for (const QString &part : text.split(QLatin1Char(','))) {
        bool ok = false;
        const uint port = part.toUInt(&ok);
        if (!ok || port == 0 || port > 65535)
            fail(QStringLiteral("--port needs P or P1,P2,..."));
        ports.push_back(quint16(port));
    }
    return ports;
}

// A simulated station's answer checked without being decoded: our server
// writes a result's "type" first, a map of 3, "type", "result".
void checkResult(QByteArrayView body) {
    // 0xA3 opens a CBOR map of three pairs; 0x64 and 0x66 announce texts of four and six bytes.
    // The hex escapes end where they should because neither t nor r is a hex digit; a word
    // beginning with a to f would be drawn into the escape. The rows are not looked at, so a
    // result without any passes too.
    static const QByteArray result("\xA3\x64type\x66result");
    if (!body.startsWith(result))
        fail(QStringLiteral("an answer that is not a result"));
}

// The previous load generator, kept for comparison: each station a thread
// with a plain blocking round trip, its frames encoded once and its answers
// checked without being decoded. 64 threads that each sleep and wake once
// per lookup cost the cores the server and the database need.
class ThreadStation {
  public:
    explicit ThreadStation(StationLink &link) : link_(link) {}

    void roundTrip(const QByteArray &frame) {
        link_.sendWhole(frame);
        // The length of the body stands in the first four bytes, big-endian, so the header must be
        // in before it can be read. A body of 300 bytes makes whole HeaderSize + 300. The second
        // fill() returns at once when the first one already brought everything.
        fill(wire::HeaderSize);
        const qsizetype whole = wire::HeaderSize + qFromBigEndian<quint32>(buffer_.constData());
        fill(whole);
        checkResult(QByteArrayView(buffer_).sliced(wire::HeaderSize, whole - wire::HeaderSize));
        // Comes after the check, whose view points into this buffer. Afterwards the buffer starts
        // at a frame's first byte again, which the next round trip relies on.
        buffer_.remove(0, whole);
    }

  private:
    void fill(qsizetype bytes) {
        while (buffer_.size() < bytes) {
            // Reads before it waits, as the bytes may have come already; poll() sleeps only while
            // there are too few. The 20 s apply to each wait for more bytes, not to the whole
            // answer, and an error of poll() ends the station like a timeout.
            link_.readAvailable(buffer_);
            if (buffer_.size() >= bytes)
                return;
            pollfd fd{link_.socket(), POLLIN, 0};
            if (::poll(&fd, 1, 20000) <= 0)
                fail(QStringLiteral("no answer within 20 s"));
        }
    }

    // Not owned: the caller keeps the links alive until the station threads are joined.
    StationLink &link_;
    QByteArray buffer_;
};

// Every station on its own thread, back to back; their latencies.
std::vector<double> threadStations(std::vector<std::unique_ptr<StationLink>> &links,
                                   const std::vector<ScanPlan> &plans, qint64 seconds,
                                   double *elapsed) {
    std::atomic<size_t> ready{0};
    std::atomic<bool> go{false}, stop{false}, failed{false};
    // Sized before any thread starts and not resized afterwards: each thread writes to its own
    // element alone, so no lock is needed and its reference stays valid.
    std::vector<std::vector<double>> latencies(links.size());
    std::vector<std::thread> threads;
    for (size_t c = 0; c < links.size(); ++c) {
        threads.emplace_back([&, c] {
            try {
                ThreadStation station(*links[c]);
                std::vector<double> &mine = latencies[c];
                mine.reserve(200000);
                // Counted only once the station and its sample buffer are ready, then held until
                // go is set, so that the stations start together and their setup is not measured.
                ++ready;
                while (!go)
                    std::this_thread::yield();
                // Station c starts at plan c, so that the stations do not ask for the same serial
                // in step: with 100 plans, station 3 asks for 3, 4, 5 and so on, and wraps to 0
                // after 99.
                for (size_t i = c; !stop; ++i) {
                    QElapsedTimer clock;
                    clock.start();
                    station.roundTrip(plans[i % plans.size()].frames.front());
                    // stop is looked at again once the answer is in: a lookup that was still under
                    // way when the time ran out is not counted.
                    if (!stop)
                        mine.push_back(microsSince(clock));
                }
            } catch (const std::exception &e) {
                // An exception that left the thread's function would end the whole process. It is
                // printed here with the station's number and becomes a flag that the main thread
                // reads.
                std::fprintf(stderr, "tessel-bench: station %zu: %s\n", c, e.what());
                failed = true;
            }
        });
    }
    // A station that fails before it is ready is never counted, so failed has to end this wait
    // too. go is set all the same: stations held at the gate look at stop only after it.
    while (ready < links.size() && !failed)
        QThread::msleep(10);
    QElapsedTimer clock;
    clock.start();
    go = true;
    QThread::msleep(quint64(seconds) * 1000);
    stop = true;
    *elapsed = double(clock.nsecsElapsed()) / 1e9;
    for (auto &t : threads)
        t.join();
    // Only after the joins: leaving the function with a thread still joinable would call
    // std::terminate.
    if (failed)
        fail(QStringLiteral("a station failed"));
    std::vector<double> all;
    for (const auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    return all;
}

// Every station on this one thread, driven by epoll as pgbench drives its
// clients: a station's next request goes out as soon as its answer is whole,
// and one wake-up serves every station whose answer came meanwhile.
std::vector<double> loopStations(std::vector<std::unique_ptr<StationLink>> &links,
                                 const std::vector<ScanPlan> &plans, qint64 seconds,
                                 double *elapsed) {
    // A station has one request in flight at a time, so a single clock is enough for it. buffer
    // holds the part of the answer received so far.
    struct Station {
        StationLink *link = nullptr;
        QByteArray buffer;
        QElapsedTimer sent;
        size_t next = 0;
    };
    std::vector<Station> stations(links.size());
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0)
        fail(QStringLiteral("epoll_create1 failed"));
    std::vector<double> latencies;
    latencies.reserve(2000000);
    auto sendNext = [&](Station &s) {
        // Started before the write, so the time spent sending counts as latency. next only grows
        // and is wrapped where it is used.
        s.sent.start();
        s.link->sendWhole(plans[s.next++ % plans.size()].frames.front());
    };
    for (size_t c = 0; c < links.size(); ++c) {
        Station &s = stations[c];
        s.link = links[c].get();
        s.next = c;
        epoll_event event{};
        event.events = EPOLLIN;
        // The index comes back with each event and leads straight to the station. The registration
        // is level-triggered: bytes left in the socket are reported again by the next
        // epoll_wait().
        event.data.u64 = c;
        if (::epoll_ctl(poller, EPOLL_CTL_ADD, s.link->socket(), &event) != 0)
            fail(QStringLiteral("epoll_ctl failed"));
    }
    QElapsedTimer clock;
    clock.start();
    // The first request of each station sets the loop going; from then on a request is sent only
    // when an answer has come whole.
    for (Station &s : stations)
        sendNext(s);
    const qint64 limitNs = seconds * 1000000000LL;
    std::vector<epoll_event> ready(stations.size());
    while (clock.nsecsElapsed() < limitNs) {
        // ready has room for every station, so one call can report them all. An interrupted wait
        // is simply repeated, while 20 s without an event from any station ends the run.
        const int n = ::epoll_wait(poller, ready.data(), int(ready.size()), 20000);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(QStringLiteral("no answer within 20 s"));
        for (int i = 0; i < n; ++i) {
            Station &s = stations[ready[i].data.u64];
            s.link->readAvailable(s.buffer);
            // A partial answer stays in the buffer until a later event brings more. The length
            // cannot be read before the header is whole.
            if (s.buffer.size() < wire::HeaderSize)
                continue;
            const qsizetype whole =
                wire::HeaderSize + qFromBigEndian<quint32>(s.buffer.constData());
            if (s.buffer.size() < whole)
                continue;
            // With one request in flight nothing may follow its answer. This is also what allows
            // the whole buffer to be cleared below.
            if (s.buffer.size() > whole)
                fail(QStringLiteral("an answer nobody asked for"));
            // Every answer of a batch counts, even when the time runs out halfway through it.
            // elapsed is read after the loop and covers that batch too, so the rate is not
            // inflated.
            latencies.push_back(microsSince(s.sent));
            checkResult(QByteArrayView(s.buffer).sliced(wire::HeaderSize));
            s.buffer.clear();
            sendNext(s);
        }
    }
    *elapsed = double(clock.nsecsElapsed()) / 1e9;
    ::close(poller);
    return latencies;
}

// The CA of --tls-ca, when the stations speak TLS; null for plain links.
std::shared_ptr<SSL_CTX> tlsContextOf(const Arguments &args) {
    const QString ca = args.text("tls-ca", QString());
    return ca.isEmpty() ? nullptr : stationTlsContext(ca);
}

// Simulated stations issuing key-part lookups back to back, as light as
// pgbench's own client (they share the cores with the server and the
// database): on one thread with an event loop, or (--generator threads) the
// previous generator, one thread each.
int throughput(const Arguments &args) {
    const QString label = args.text("label");
    const SampleSerials samples = readSampleSerials(args.text("samples"));
    const int clients = int(args.number("clients", 64));
    const qint64 seconds = args.number("seconds", 10);
    const std::vector<quint16> ports = portsOf(args.text("port"));
    const QString generator = args.text("generator", QStringLiteral("loop"));
    if (generator != QLatin1String("loop") && generator != QLatin1String("threads"))
        fail(QStringLiteral("--generator needs loop or threads"));

    const auto tls = tlsContextOf(args);
    if (tls && generator != QLatin1String("loop"))
        fail(QStringLiteral("--tls-ca needs the loop generator"));
    double elapsed = 0;
    std::vector<double> all;
    // Station c talks to the c-th server in turn, as a line splits its
    // stations between servers.
    std::vector<std::unique_ptr<StationLink>> links;
    // With 5 clients and 2 ports, the first server gets stations 0, 2 and 4 and the second gets 1
    // and 3.
    for (int c = 0; c < clients; ++c)
        links.push_back(std::make_unique<StationLink>(ports[size_t(c) % ports.size()], tls));
    // The dialect is the first link's, so all the servers given have to speak the same one. A
    // key-part plan has exactly one frame, which is why the generators send frames.front() and
    // count each answer as one lookup.
    const auto plans = plansFor(ScanKind::KeyPart, samples.keyPart, links.front()->dialect());
    all = generator == QLatin1String("loop") ? loopStations(links, plans, seconds, &elapsed)
                                             : threadStations(links, plans, seconds, &elapsed);
    const QString key = QStringLiteral("tput.%1").arg(label);
    // Divided by the time really taken, not by --seconds: 50000 lookups in 10.02 s give about
    // 4990.
    put(key + QStringLiteral(".lookups_per_s"), double(all.size()) / elapsed);
    putSummary(key, all);
    put(key + QStringLiteral(".clients"), clients);
    put(key + QStringLiteral(".servers"), double(ports.size()));
    return 0;
}

// From a line such as "VmRSS:   18432 kB" the six characters of the label are cut off and the
// spaces trimmed; the first word left, 18432, is the result. A process that has gone has no such
// file, which ends the run.
qint64 residentKb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        fail(QStringLiteral("cannot read ") + status.fileName());
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    fail(QStringLiteral("no VmRSS in ") + status.fileName());
}

// The server's resident memory idle, then holding many idle stations that
// have said hello.
int idleConnections(const Arguments &args) {
    const QString label = args.text("label");
    const qint64 pid = args.number("pid", 0);
    const int connections = int(args.number("connections", 1000));
    const quint16 port = quint16(args.number("port", 0));
    const auto tls = tlsContextOf(args);
    // Read before the first link is opened: memory taken by links made earlier would be in both
    // figures and cancel out of the difference.
    const qint64 idle = residentKb(pid);
    std::vector<std::unique_ptr<StationLink>> clients;
    for (int i = 0; i < connections; ++i)
        clients.push_back(std::make_unique<StationLink>(port, tls));
    // Gives the server a second to settle after the last hello. The links stay open in clients
    // until the function returns, so they are all held during the second reading.
    QThread::msleep(1000);
    const qint64 held = residentKb(pid);
    const QString key = QStringLiteral("mem.%1").arg(label);
    put(key + QStringLiteral(".idle_kb"), double(idle));
    put(key + QStringLiteral(".connected_kb"), double(held));
    put(key + QStringLiteral(".connections"), connections);
    // The growth shared out over the links: from 20000 to 47000 kB with 1000 connections is 27 kB
    // each.
    put(key + QStringLiteral(".per_connection_kb"), double(held - idle) / connections);
    return 0;
}

// The database's own ceiling for the station's key-part lookup: the text
// prepared once on each of as many libpq connections as the server has,
// requests pipelined, a fixed number in flight, one thread polling them all;
// every row's cells read as text, as the server does.
int libpqCeiling(const Arguments &args) {
    const QString label = args.text("label");
    const SampleSerials samples = readSampleSerials(args.text("samples"));
    const int connections = int(args.number("connections", 8));
    const int inFlight = int(args.number("in-flight", 64));
    const qint64 seconds = args.number("seconds", 10);
    // The lookup's text marks its serial with a question mark, while PostgreSQL takes numbered
    // parameters such as $1.
    const QByteArray text = plantdb::positionalToNumbered(
                                lookupSql(QStringLiteral("postgresql"), LookupPath::KeyPartLookup))
                                .toUtf8();
    std::vector<QByteArray> serials;
    for (const QString &serial : samples.keyPart)
        serials.push_back(serial.toUtf8());

    struct Link {
        PGconn *conn = nullptr;
        // Start times of the requests not yet answered, oldest first. A pipeline answers in the
        // order of the requests, so the front belongs to the next one to end.
        std::deque<QElapsedTimer> sent;
        // True while libpq still holds bytes that the socket would not take; the loop then waits
        // for room as well.
        bool flushing = false;
    };
    // At least one link, even for --connections 0: the requests are dealt out modulo the number of
    // links.
    std::vector<Link> links(size_t(std::max(1, connections)));
    for (Link &link : links) {
        link.conn = PQconnectdb(args.text("db").toUtf8().constData());
        if (PQstatus(link.conn) != CONNECTION_OK)
            fail(QStringLiteral("libpq: ") + QString::fromUtf8(PQerrorMessage(link.conn)));
        PGresult *prepared = PQprepare(link.conn, "keypart", text.constData(), 1, nullptr);
        if (PQresultStatus(prepared) != PGRES_COMMAND_OK)
            fail(QStringLiteral("prepare: ") + QString::fromUtf8(PQerrorMessage(link.conn)));
        PQclear(prepared);
        // The prepare above could still block. From here on one thread serves all the links, so
        // PQflush() has to report unsent bytes instead of waiting for one slow socket. Pipeline
        // mode lets further requests go out before the results of earlier ones are read.
        PQsetnonblocking(link.conn, 1);
        PQenterPipelineMode(link.conn);
    }
    size_t next = 0;
    auto send = [&](Link &link) {
        const char *value = serials[next++ % serials.size()].constData();
        PQsendQueryPrepared(link.conn, "keypart", 1, &value, nullptr, nullptr, 0);
        // A sync behind every lookup gives each one its own PGRES_PIPELINE_SYNC, the result by
        // which the loop below counts, times and replaces a request.
        PQpipelineSync(link.conn);
        link.sent.emplace_back().start();
        link.flushing = PQflush(link.conn) == 1;
    };
    // Fills the pipelines before the clock starts: 64 in flight on 8 links are 8 on each. Each
    // finished lookup sends the next one on the same link, so the depth stays as it is set here.
    for (int i = 0; i < inFlight; ++i)
        send(links[size_t(i) % links.size()]);

    std::vector<double> latencies;
    latencies.reserve(1000000);
    qint64 cells = 0;
    QElapsedTimer clock;
    clock.start();
    const qint64 limitNs = seconds * 1000000000LL;
    std::vector<pollfd> polled(links.size());
    while (clock.nsecsElapsed() < limitNs) {
        // POLLOUT is asked for only while bytes are unsent. A socket with room is always writable,
        // and poll() would return at once each time, turning the loop into a busy wait.
        for (size_t i = 0; i < links.size(); ++i)
            polled[i] = {PQsocket(links[i].conn), short(POLLIN | (links[i].flushing ? POLLOUT : 0)),
                         0};
        // The wait is cut at 100 ms so that the loop looks at the clock even when nothing arrives.
        if (::poll(polled.data(), nfds_t(polled.size()), 100) <= 0)
            continue;
        for (size_t i = 0; i < links.size(); ++i) {
            Link &link = links[i];
            if (polled[i].revents & POLLOUT)
                link.flushing = PQflush(link.conn) == 1;
            if (!(polled[i].revents & POLLIN))
                continue;
            // Takes what has arrived into libpq. PQgetResult() is then called only while
            // PQisBusy() says that it will not block, as a wait here would hold up the other
            // links.
            if (PQconsumeInput(link.conn) != 1)
                fail(QStringLiteral("libpq: ") + QString::fromUtf8(PQerrorMessage(link.conn)));
            bool ended = false; // a NULL just came: one more means nothing is ready
            while (!PQisBusy(link.conn)) {
                PGresult *result = PQgetResult(link.conn);
                if (!result) {
                    if (ended)
                        break;
                    ended = true;
                    continue;
                }
                // Two lookups answered together come as rows, NULL, sync, rows, NULL, sync. A
                // single NULL only closes one lookup's rows, so any result behind it clears the
                // mark.
                ended = false;
                const ExecStatusType status = PQresultStatus(result);
                if (status == PGRES_TUPLES_OK) {
                    // Turning each cell into a QString puts the cost of reading it into the
                    // figure. cells adds up the lengths of the texts, not their number: a row of
                    // "AB12" and a NULL adds 4.
                    for (int r = 0; r < PQntuples(result); ++r)
                        for (int c = 0; c < PQnfields(result); ++c)
                            cells += QString::fromUtf8(PQgetvalue(result, r, c),
                                                       PQgetlength(result, r, c))
                                         .size();
                } else if (status == PGRES_PIPELINE_SYNC) {
                    // The time runs until the sync is read, not just until the rows are. The
                    // finished request leaves at the front, while send() puts the new one's clock
                    // at the back.
                    latencies.push_back(microsSince(link.sent.front()));
                    link.sent.pop_front();
                    send(link);
                } else {
                    fail(QStringLiteral("lookup: ") +
                         QString::fromUtf8(PQresultErrorMessage(result)));
                }
                PQclear(result);
            }
        }
    }
    const double elapsed = double(clock.nsecsElapsed()) / 1e9;
    for (Link &link : links)
        PQfinish(link.conn);
    // A lookup that finds nothing still ends in PGRES_TUPLES_OK, so a sample file from another
    // database would look like a very fast run. The sum shows this only when none of the lookups
    // brought any text.
    if (cells == 0)
        fail(QStringLiteral("the lookups found nothing"));
    const QString key = QStringLiteral("libpq.%1").arg(label);
    put(key + QStringLiteral(".lookups_per_s"), double(latencies.size()) / elapsed);
    putSummary(key, latencies);
    put(key + QStringLiteral(".connections"), double(links.size()));
    put(key + QStringLiteral(".in_flight"), inFlight);
    return 0;
}

// The server's resident memory idle, after rounds of large answers to
// several stations at once, and once they are read.
int largeAnswers(const Arguments &args) {
    const QString label = args.text("label");
    const qint64 pid = args.number("pid", 0);
    const quint16 port = quint16(args.number("port", 0));
    const int stations = int(args.number("stations", 8));
    const int rows = int(args.number("rows", 120000));
    // The recursive query makes its rows without a table: for 3 rows x runs through 1, 2 and 3.
    // Each row carries a text of 100 digits, so the default of 120000 rows has 12 MB in that
    // column alone. printf() is a function of SQLite's SQL, so the server has to be on an SQLite
    // database.
    const QByteArray frame = wire::encodeFrame(wire::toCbor(wire::QueryRequest{
        QStringLiteral("DspQryTemp1"),
        QStringLiteral(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ") +
            QString::number(rows) + QStringLiteral(") SELECT x, printf('%0100d', x) FROM c"),
        {}}));
    const qint64 idle = residentKb(pid);
    qint64 answerBytes = 0;
    // Each round is joined before the next begins, so no more than the given number of stations
    // ask at once, and the threads' references to frame and failed stay valid while they run.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> threads;
        std::atomic<bool> failed{false};
        for (int s = 0; s < stations; ++s) {
            threads.emplace_back([&] {
                try {
                    WireClient client;
                    client.open(port);
                    if (resultRows(client.roundTrip(frame)) != rows)
                        failed = true;
                } catch (const std::exception &) {
                    failed = true;
                }
            });
        }
        for (auto &t : threads)
            t.join();
        if (failed)
            fail(QStringLiteral("a large answer did not come whole"));
    }
    // One more answer is fetched just for its size, encoded again as a whole frame. It comes
    // before the last memory reading, and the pause gives the server time to be done with it.
    WireClient probe;
    probe.open(port);
    answerBytes = wire::encodeFrame(probe.roundTrip(frame)).size();
    QThread::msleep(500);
    const QString key = QStringLiteral("mem.%1").arg(label);
    put(key + QStringLiteral(".idle_kb"), double(idle));
    put(key + QStringLiteral(".after_kb"), double(residentKb(pid)));
    put(key + QStringLiteral(".answer_bytes"), double(answerBytes));
    put(key + QStringLiteral(".stations"), stations);
    return 0;
}

// The station's own text of a lookup, for a peer that runs it without our
// server (pgbench through PgBouncer).
int lookupText(const Arguments &args) {
    const QString name = args.text("lookup");
    // Also the meaning of "keypart", so the last branch below only has to refuse the names that no
    // other branch took.
    LookupPath path = LookupPath::KeyPartLookup;
    if (name == QLatin1String("status"))
        path = LookupPath::StatusLookup;
    else if (name == QLatin1String("assembly"))
        path = LookupPath::AssemblyLookup;
    else if (name != QLatin1String("keypart"))
        fail(QStringLiteral("--lookup needs keypart, status or assembly"));
    // Written without a line break at the end, so the output is the text of the lookup and nothing
    // else.
    std::fputs(lookupSql(args.text("dialect"), path).toUtf8().constData(), stdout);
    return 0;
}

// Goes to stderr, so that a script gathering stdout does not take it for figures. The 2 tells a
// wrong call from the 1 of a run that failed.
int usage() {
    std::fputs(
        "Usage: tessel-bench SUBCOMMAND --option value ...\n"
        "  latency --db SPEC --port P --samples FILE --label L [--count N] [--warmup N]\n"
        "      single-client lookups through the server, the same SQL in process, and\n"
        "      empty round trips, taken in turn\n"
        "  latency-tls --port P --samples FILE --label L --tls-ca FILE [--count N]\n"
        "      [--warmup N]: single-client lookups over a plain and a TLS link to the\n"
        "      same server, taken in turn\n"
        "  throughput --port P[,P2...] --samples FILE --label L [--clients 64] [--seconds 10]\n"
        "      [--generator loop|threads] [--tls-ca FILE]: simulated stations issuing\n"
        "      key-part lookups back to back, split between the servers of the ports\n"
        "      given; on one thread with an event loop (plain or TLS), or a thread each\n"
        "  idle --port P --pid PID --label L [--connections 1000] [--tls-ca FILE]\n"
        "      the server's resident memory idle and holding idle stations (plain or TLS)\n"
        "  libpq --db URL --samples FILE --label L [--connections 8] [--in-flight 64]\n"
        "      [--seconds 10]: key-part lookups straight through libpq, prepared and\n"
        "      pipelined, the database's own ceiling\n"
        "  large-answers --port P --pid PID --label L [--stations 8] [--rows 120000]\n"
        "      the server's resident memory idle and after rounds of large answers\n"
        "  monitoring --port-off P --port-on P2 --samples FILE [--seconds 30]\n"
        "      one client's scans taken in turn against a server without the\n"
        "      monitoring port and one with it (scraped meanwhile)\n"
        "  lookup-sql --dialect D --lookup keypart|status|assembly\n"
        "      the station's text of a lookup, its serial a '?'\n"
        "  report --in FILE --out FILE\n"
        "      the table of a run's figures, ratios and targets (markdown)\n"
        "Figures are printed as \"key value\" lines, times in microseconds.\n",
        stderr);
    return 2;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return usage();
    try {
        const QString command = args[1];
        // Parsed before the subcommand is looked at, so a malformed option is reported in the same
        // way for each of them, and for an unknown subcommand in place of the usage text.
        const Arguments options(args);
        if (command == QLatin1String("latency"))
            return latency(options);
        if (command == QLatin1String("latency-tls"))
            return tlsLatency(options);
        if (command == QLatin1String("throughput"))
            return throughput(options);
        if (command == QLatin1String("idle"))
            return idleConnections(options);
        if (command == QLatin1String("libpq"))
            return libpqCeiling(options);
        if (command == QLatin1String("large-answers"))
            return largeAnswers(options);
        if (command == QLatin1String("monitoring"))
            return monitoringCost(options);
        if (command == QLatin1String("lookup-sql"))
            return lookupText(options);
        if (command == QLatin1String("report"))
            return writeReport(options.text("in"), options.text("out"));
        return usage();
    } catch (const std::exception &e) {
        // A failure on the main thread in any subcommand ends here. Figures printed before it are
        // already out, so a caller needs the exit code to tell a partial set from a whole one.
        std::fprintf(stderr, "tessel-bench: %s\n", e.what());
        return 1;
    }
}
