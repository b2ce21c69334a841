/*
 * Turns a text file of benchmark figures into a Markdown report. Figures reads the file once into
 * a table of keys and raw texts; each section writer then builds its keys from parts such as
 * backend, plant and lookup kind, and appends its tables to one shared stream. A missing figure
 * normally travels as an empty optional through ratio() and sum(), to be printed as "n/a" and
 * judged "not run", so a partial run still gives a complete report. writeReport calls the sections
 * in the order they appear in the report, saves the result and then copies it to standard output.
 */
#include "bench/report.h"

#include "bench/stats.h"

#include <QFile>
#include <QHash>
#include <QSaveFile>
#include <QTextStream>

#include <cstdio>
#include <optional>
#include <tuple>

namespace {

// Holds the figures as text and parses a number each time one is asked for, so one class serves
// free text such as the machine's description as well as measurements. The sections get it as
// const and cannot change it.
class Figures {
  public:
    explicit Figures(const QString &path) {
        QFile file(path);
        // A file that cannot be opened leaves the table empty instead of stopping the report; the
        // figures then read as absent.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return;
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            // The key ends at the first space and the rest of the line is the value, spaces
            // included: "run.machine 8 cores" gives the key "run.machine" and the value "8 cores".
            const qsizetype space = line.indexOf(QLatin1Char(' '));
            // Blank lines and lone keys have no space after trimming, so indexOf returns -1 and
            // they are skipped. When a key comes twice, insert() replaces the value and the later
            // line wins.
            if (space > 0)
                values_.insert(line.left(space), line.mid(space + 1).trimmed());
        }
    }
    std::optional<double> number(const QString &key) const {
        bool ok = false;
        const double v = values_.value(key).toDouble(&ok);
        return ok ? std::optional<double>(v) : std::nullopt;
    }
    // The fallback covers absent keys alone; a value that is present is returned as it was
    // written, whether it is a number or not.
    QString text(const QString &key) const { return values_.value(key, QStringLiteral("n/a")); }

  private:
    QHash<QString, QString> values_;
};

// Plain doubles convert to the optional, so computed values can be passed as well as looked-up
// ones. With the default of one decimal 12.34 becomes "12.3".
QString fixed(std::optional<double> v, int decimals = 1) {
    return v ? QString::number(*v, 'f', decimals) : QStringLiteral("n/a");
}

// Takes microseconds, the unit of the "_us" keys, and prints milliseconds: 1234 becomes "1.234".
// Figures already in milliseconds, such as the start-up times, go through fixed() instead.
QString ms(std::optional<double> micros) {
    return micros ? QString::number(*micros / 1000.0, 'f', 3) : QStringLiteral("n/a");
}

// "met" when value <= limit (or >= when atLeast).
QString verdict(std::optional<double> value, double limit, bool atLeast = false) {
    // No value means no judgement, which keeps a part that was not measured apart from one that
    // missed its target.
    if (!value)
        return QStringLiteral("not run");
    // The unrounded value is compared and the limit itself counts as met. A ratio of 1.302 is
    // printed as 1.30 beside a target of 1.30 and is still missed.
    const bool met = atLeast ? *value >= limit : *value <= limit;
    return met ? QStringLiteral("**met**") : QStringLiteral("**missed**");
}

std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
    // A denominator of zero or below gives no ratio, so a table shows "n/a" rather than infinity
    // or a negative factor. 300 over 200 gives 1.5.
    if (!a || !b || *b <= 0)
        return std::nullopt;
    return *a / *b;
}

std::optional<double> sum(std::optional<double> a, std::optional<double> b) {
    // One missing part makes the whole sum missing. A partial sum would make the CPU use of a
    // lookup look smaller, and the cores' bound derived from it larger, than what was measured.
    if (!a || !b)
        return std::nullopt;
    return *a + *b;
}

// These words are both table cells and parts of the keys, so they must match the spelling in the
// figures file; a changed word would turn its rows into "n/a".
const char *const Backends[] = {"sqlite", "postgresql"};
const char *const Plants[] = {"small", "large"};
const char *const Kinds[] = {"keypart", "fallback", "assembly"};

// Gives the table wording for a word of Kinds. Whatever is not one of the first two is labelled as
// an assembly lookup, so a new kind needs its own branch here.
QString kindText(const QString &kind) {
    if (kind == QLatin1String("keypart"))
        return QStringLiteral("key part");
    if (kind == QLatin1String("fallback"))
        return QStringLiteral("status fallback (key part empty, then status)");
    return QStringLiteral("assembly");
}

// The run: mode, date, commit, machine, and how to read the figures.
void writeHeader(QTextStream &out, const Figures &f) {
    // The command is rebuilt from the recorded mode: "quick" adds the --quick switch, and any
    // other text, including the "n/a" of a missing mode, leaves it off.
    out << "# Benchmark results\n\n"
        << "Written by `scripts/bench.sh"
        << (f.text(QStringLiteral("run.mode")) == "quick" ? " --quick" : "") << "` ("
        << f.text(QStringLiteral("run.mode")) << " mode) on " << f.text(QStringLiteral("run.date"))
        << ", commit " << f.text(QStringLiteral("run.commit"))
        << ".\n\nMachine: " << f.text(QStringLiteral("run.machine")) << ".\n\n"
        << "Load average at the start: " << f.text(QStringLiteral("run.load_at_start"))
        << " (1 minute; a quiet machine is below 1, and only a quiet run is kept as the "
           "results).\n\n"
        << "Times are medians and 99th percentiles of raw samples after a warm-up; every "
           "ratio is against a baseline measured in the same run, the lookups taken in turn "
           "with their baselines. What the figures mean and why a target is missed: "
           "[analysis.md](analysis.md).\n\n";
}

// 1. The generated plants.
void writePlants(QTextStream &out, const Figures &f) {
    out << "## 1. Plants\n\n| backend | plant | generated | seconds |\n|---|---|---|---|\n";
    for (const char *b : Backends)
        for (const char *p : Plants) {
            // Both parts are filled in by one arg() call, giving keys such as "gen.sqlite.small".
            // The ".line" figure is free text put into the cell unchanged, while ".seconds" has to
            // be a number.
            const QString key = QStringLiteral("gen.%1.%2").arg(b, p);
            out << "| " << b << " | " << p << " | " << f.text(key + ".line") << " | "
                << fixed(f.number(key + ".seconds")) << " |\n";
        }
}

// 2. One client's lookups through the server against their baselines.
void writeLatency(QTextStream &out, const Figures &f) {
    out << "\n## 2. Lookup latency, one client, through tessel-apserver\n\n"
           "Baselines: the same SQL prepared once and run in process against the same "
           "database (engine), and empty round trips (ping/pong) on the same wire, one per "
           "request of the lookup. Milliseconds.\n\n"
           "The server's own query backend called in process (no wire, no threads) splits "
           "the server's time: engine → backend is the backend's per-request work, backend + "
           "round trips → server is the request's way through the server's threads.\n\n"
           "| backend | plant | lookup | server median | server p99 | engine median | "
           "round trips median | median of each scan's server / (engine + round trips) | "
           "target | result | "
           "server's backend in process |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|\n";
    // The nesting sets the row order: backend, then plant, then kind, 2 x 2 x 3 = 12 rows. A
    // combination that was not measured keeps its row and shows "n/a".
    for (const char *b : Backends)
        for (const char *p : Plants)
            for (const char *kind : Kinds) {
                const QString key = QStringLiteral("lat.%1.%2.%3").arg(b, p, kind);
                const auto server = f.number(key + ".server.median_us");
                const auto engine = f.number(key + ".inproc.median_us");
                const auto floor = f.number(key + ".ping.median_us");
                // The ratio is read as recorded, not computed from the medians in the row, since
                // the two differ. Take server times 2, 3, 10 against baselines 1, 3, 4: the ratios
                // 2, 1 and 2.5 have the median 2, while the medians 3 and 3 would give 1. A reader
                // dividing the columns may therefore get another number.
                const auto r = f.number(key + ".ratio.median");
                // The target is written twice, as text in the cell and as the number given to
                // verdict(); both must change together. The same holds for the other tables with a
                // target in their text.
                out << "| " << b << " | " << p << " | " << kindText(kind) << " | " << ms(server)
                    << " | " << ms(f.number(key + ".server.p99_us")) << " | " << ms(engine) << " | "
                    << ms(floor) << " | " << fixed(r, 2) << " | ≤ 1.30 | " << verdict(r, 1.3)
                    << " | " << ms(f.number(key + ".backend.median_us")) << " |\n";
            }
}

// 3. The large plant's lookups against the small plant's.
void writeGrowth(QTextStream &out, const Figures &f) {
    out << "\n## 3. Growth: large plant against small plant\n\n"
           "| backend | lookup | server small | server large | server ratio | engine ratio | "
           "target | result |\n|---|---|---|---|---|---|---|---|\n";
    for (const char *b : Backends)
        for (const char *kind : Kinds) {
            // The two keys differ in the plant alone, so both sides of the ratio are the same
            // lookup on the same backend.
            const QString small = QStringLiteral("lat.%1.small.%2").arg(b, kind);
            const QString large = QStringLiteral("lat.%1.large.%2").arg(b, kind);
            // Here the ratio is taken between two separate medians, as the figures of the two
            // plants have their own keys and no recorded ratio is read. 900 µs on the large plant
            // over 600 µs on the small one gives 1.50, which still meets the target.
            const auto r =
                ratio(f.number(large + ".server.median_us"), f.number(small + ".server.median_us"));
            // The engine's own growth is shown beside the server's without a verdict, so a reader
            // can tell growth that comes from the database from growth added by the server.
            const auto engine =
                ratio(f.number(large + ".inproc.median_us"), f.number(small + ".inproc.median_us"));
            out << "| " << b << " | " << kindText(kind) << " | "
                << ms(f.number(small + ".server.median_us")) << " | "
                << ms(f.number(large + ".server.median_us")) << " | " << fixed(r, 2) << " | "
                << fixed(engine, 2) << " | ≤ 1.50 | " << verdict(r, 1.5) << " |\n";
        }
}

// 3a. The same lookups over an established TLS link against a plain one.
void writeTlsLatency(QTextStream &out, const Figures &f) {
    out << "\n## 3a. Lookup latency over TLS, one client, large plant\n\n"
           "Baseline: the same lookup over a plain link to the same server (TLS on, plain "
           "stations served too), the two links established once (the handshake is once per "
           "station start) and taken in turn. The TLS link is the station's own client (Qt's "
           "OpenSSL backend). Milliseconds.\n\n"
           "| backend | lookup | plain median | TLS median | TLS p99 | median of each scan's TLS / "
           "plain | target | "
           "result |\n|---|---|---|---|---|---|---|---|\n";
    for (const char *b : Backends)
        for (const char *kind : Kinds) {
            // The plant is fixed in the key, so this table has one row per backend and kind and no
            // plant column.
            const QString key = QStringLiteral("lat.tls.%1.large.%2").arg(b, kind);
            const auto plain = f.number(key + ".plain.median_us");
            const auto tls = f.number(key + ".tls.median_us");
            // As in the latency table, this is the recorded median of paired ratios; the plain and
            // TLS medians beside it are context and need not divide to exactly this value.
            const auto r = f.number(key + ".ratio.median");
            out << "| " << b << " | " << kindText(kind) << " | " << ms(plain) << " | " << ms(tls)
                << " | " << ms(f.number(key + ".tls.p99_us")) << " | " << fixed(r, 2)
                << " | ≤ 1.15 | " << verdict(r, 1.15) << " |\n";
        }
}

// Microseconds of CPU per lookup of one party in one run (its ticks over the
// lookups of the run's window).
std::optional<double> cpuPerLookup(const Figures &f, const QString &run, const char *party,
                                   std::optional<double> lookupsPerSecond) {
    // Ticks become seconds, then microseconds, and are divided by the number of lookups, which is
    // rate times window. With 500 ticks at 100 per second the party used 5 s, or 5,000,000 µs; at
    // 1000 lookups/s over 10 s that is 10,000 lookups, so 500 µs each.
    const auto ticksPerSecond = f.number(QStringLiteral("run.ticks_per_s"));
    const auto seconds = f.number(QStringLiteral("run.throughput_seconds"));
    const auto ticks = f.number(QStringLiteral("cpu.%1.%2_ticks").arg(run, party));
    // Any missing input gives no result, and so does a rate of zero, which would divide by zero.
    // The tick rate and the window length are expected to be above zero when present.
    if (!ticks || !ticksPerSecond || !seconds || !lookupsPerSecond || *lookupsPerSecond <= 0)
        return std::nullopt;
    return *ticks / *ticksPerSecond * 1e6 / (*lookupsPerSecond * *seconds);
}

// 4a, continued: what each party's CPU cost a lookup in each run, the
// throughput the cores allow, and the two ratios that hold on any machine.
void writeCpuPerLookup(QTextStream &out, const Figures &f) {
    const auto seconds = f.number(QStringLiteral("run.throughput_seconds"));
    const auto cores = f.number(QStringLiteral("run.cores"));
    // These rates serve as the lookup counts of their runs. For the pgbench runs the transactions
    // per second are used, so one transaction counts as one lookup.
    const auto served = f.number(QStringLiteral("tput.postgresql.lookups_per_s"));
    const auto threads = f.number(QStringLiteral("tput.postgresql.threads.lookups_per_s"));
    const auto ceiling = f.number(QStringLiteral("libpq.keypart.lookups_per_s"));
    const auto bouncer = f.number(QStringLiteral("pgbench.keypart.pgbouncer.tps"));
    const auto servedTls = f.number(QStringLiteral("tput.postgresql.tls.lookups_per_s"));
    const auto bouncerTls = f.number(QStringLiteral("pgbench.keypart.pgbouncer_tls.tps"));
    out << "\nCPU per lookup, in µs: user and system time of the middle process "
           "(tessel-apserver, or PgBouncer), of the PostgreSQL server (every backend), and of "
           "the clients (the simulated stations, the libpq client, or pgbench), over the whole "
           "command (a little more than its "
        << fixed(seconds, 0) << " s window); busy is the whole machine's. The bound is what the "
        << fixed(cores, 0)
        << " cores allow a run whose middle process cost nothing: the cores' time over what "
           "PostgreSQL and the clients use per lookup.\n\n"
           "| run | lookups/s | middle process | PostgreSQL | clients | busy | cores' bound "
           "without the middle, lookups/s |\n|---|---|---|---|---|---|---|\n";
    // One row of the CPU table: run is the word used in the "cpu." keys, name is the label
    // printed, and lps is the rate by which that run's ticks are divided.
    struct Run {
        const char *run;
        const char *name;
        std::optional<double> lps;
    };
    // Each rate must belong to the run named in the same entry. A rate from another run would
    // still give plausible numbers, but for the wrong number of lookups.
    const Run runs[] = {
        {"server", "tessel-apserver, stations on one event loop", served},
        {"threads", "tessel-apserver, a thread per station (previous generator)", threads},
        {"ceiling", "libpq, pipelined (the ceiling)", ceiling},
        {"pgbouncer", "pgbench through PgBouncer", bouncer},
        {"tls", "tessel-apserver over TLS, stations on one event loop", servedTls},
        {"pgbouncer_tls", "pgbench through PgBouncer with its own TLS", bouncerTls},
    };
    for (const Run &r : runs) {
        const QString run = QString::fromLatin1(r.run);
        // The middle process is left out of this sum on purpose, since the bound asks what the
        // cores could do if it cost nothing.
        const auto others =
            sum(cpuPerLookup(f, run, "postgres", r.lps), cpuPerLookup(f, run, "stations", r.lps));
        // The cores offer a million microseconds each per second. With 8 cores and 100 µs per
        // lookup for PostgreSQL and the clients the bound is 8,000,000 / 100 = 80,000 lookups/s.
        // Without a core count or a positive cost there is no bound.
        const auto bound = cores && others && *others > 0
                               ? std::optional<double>(*cores * 1e6 / *others)
                               : std::nullopt;
        // The ceiling run talks to PostgreSQL directly and has no middle process, so its cell is a
        // dash; "n/a" would suggest a figure that failed to arrive.
        out << "| " << r.name << " | " << fixed(r.lps, 0) << " | "
            << (run == QLatin1String("ceiling") ? QStringLiteral("—")
                                                : fixed(cpuPerLookup(f, run, "server", r.lps)))
            << " | " << fixed(cpuPerLookup(f, run, "postgres", r.lps)) << " | "
            << fixed(cpuPerLookup(f, run, "stations", r.lps)) << " | "
            << fixed(cpuPerLookup(f, run, "busy", r.lps)) << " | " << fixed(bound, 0) << " |\n";
    }

    // The word "server" has two meanings in these calls: as the run it names the tessel-apserver
    // run, as the party it names the middle process.
    const auto server = cpuPerLookup(f, QStringLiteral("server"), "server", served);
    // In this run the party "server" is therefore PgBouncer, and its ticks are divided by
    // pgbench's transaction rate.
    const auto pooler = cpuPerLookup(f, QStringLiteral("pgbouncer"), "server", bouncer);
    const auto pgServed = cpuPerLookup(f, QStringLiteral("server"), "postgres", served);
    const auto pgCeiling = cpuPerLookup(f, QStringLiteral("ceiling"), "postgres", ceiling);
    const auto stations = cpuPerLookup(f, QStringLiteral("server"), "stations", served);
    // The party "stations" stands for the clients of a run, so in the ceiling run it is the libpq
    // client.
    const auto client = cpuPerLookup(f, QStringLiteral("ceiling"), "stations", ceiling);
    // Each side was divided by its own run's rate, so runs with different throughput can be
    // compared. 45 µs against 50 µs gives 0.90 and meets the target of 1.00.
    const auto serverRatio = ratio(server, pooler);
    const auto pgRatio = ratio(pgServed, pgCeiling);
    // The first two rows are judged. The third compares two load generators with each other, so it
    // carries a dash for the target and the word "measured" in place of a verdict.
    out << "\n| ratio of CPU per lookup | figures, µs | ratio | target | result |\n"
           "|---|---|---|---|---|\n"
        << "| tessel-apserver / PgBouncer per transaction | " << fixed(server) << " / "
        << fixed(pooler) << " | " << fixed(serverRatio, 2) << " | ≤ 1.00 | "
        << verdict(serverRatio, 1.0) << " |\n"
        << "| PostgreSQL through tessel-apserver / in the ceiling | " << fixed(pgServed) << " / "
        << fixed(pgCeiling) << " | " << fixed(pgRatio, 2) << " | ≤ 1.20 | " << verdict(pgRatio, 1.2)
        << " |\n"
        << "| simulated stations / the ceiling's libpq client | " << fixed(stations) << " / "
        << fixed(client) << " | " << fixed(ratio(stations, client), 2) << " | — | measured |\n";
}

// 4. Many stations at once, against pgbench -S and the database's own ceiling.
void writeThroughput(QTextStream &out, const Figures &f) {
    // The one reference rate for both backends: the SQLite row is divided by this PostgreSQL
    // figure too.
    const auto pgbench = f.number(QStringLiteral("pgbench.tps"));
    // The station count in the heading comes from the SQLite run's figures but stands over both
    // rows, so it describes both as long as the two runs use the same number of clients.
    out << "\n## 4. Throughput: " << fixed(f.number(QStringLiteral("tput.sqlite.clients")), 0)
        << " simulated stations, key-part lookups, large plant\n\n"
           "For context, no target: `pgbench -S -M prepared` with the same client count against "
           "the same PostgreSQL server, "
        << fixed(pgbench, 0)
        << " transactions/s: a read of one row by primary key, where the station's lookup is a "
           "join with a function call. The stations, the server and the database share the "
           "machine's cores, so the simulated stations are as light as pgbench's own client: "
           "all of them on one thread with an event loop (epoll), the station's frames "
           "encoded once, every answer read with plain socket calls and checked to be a "
           "result, not decoded. The server has 8 workers (8 database "
           "connections) and serves PostgreSQL through a read-only role.\n\n| backend | lookups/s "
           "| median ms | p99 ms | "
           "ratio to pgbench -S |\n|---|---|---|---|---|\n";
    // A list of its own rather than Backends, which puts the PostgreSQL row first; the words are
    // still parts of the keys.
    for (const char *b : {"postgresql", "sqlite"}) {
        const QString key = QStringLiteral("tput.%1").arg(b);
        const auto lps = f.number(key + ".lookups_per_s");
        out << "| " << b << " | " << fixed(lps, 0) << " | " << ms(f.number(key + ".median_us"))
            << " | " << ms(f.number(key + ".p99_us")) << " | " << fixed(ratio(lps, pgbench), 2)
            << " |\n";
    }

    // Used as a key prefix for the ceiling's rate, its latencies, its connection count and its
    // requests in flight.
    const QString ceiling = QStringLiteral("libpq.keypart");
    const auto ceilingLps = f.number(ceiling + ".lookups_per_s");
    const auto served = f.number(QStringLiteral("tput.postgresql.lookups_per_s"));
    const auto r = ratio(served, ceilingLps);
    // What the cores allow a server that cost nothing, against the ceiling.
    const auto cores = f.number(QStringLiteral("run.cores"));
    // The same cost as in the "server" row of the CPU table: what PostgreSQL and the stations use
    // per lookup, without the server between them.
    const auto others = sum(cpuPerLookup(f, QStringLiteral("server"), "postgres", served),
                            cpuPerLookup(f, QStringLiteral("server"), "stations", served));
    // The bound is turned from lookups per second into a share of the ceiling, so it can be read
    // beside the measured ratio. A bound of 80,000 against a ceiling of 100,000 gives 0.80, and a
    // measured 0.70 is then close to what the cores allow.
    const auto bound = cores && others && *others > 0
                           ? ratio(std::optional<double>(*cores * 1e6 / *others), ceilingLps)
                           : std::nullopt;
    const QString threads = QStringLiteral("tput.postgresql.threads");
    // The ceiling's row has a literal 1.00 because it is its own reference. Its dash and that of
    // the thread-per-station row mark bounds that are not worked out in this table.
    out << "\n### 4a. The database's own ceiling, and where the CPU goes\n\n"
           "Context, no target: the station's key-part text prepared once on each of "
        << fixed(f.number(ceiling + ".connections"), 0)
        << " libpq connections (as many as the server's), run by the benchmark process "
           "straight through libpq, pipelined, "
        << fixed(f.number(ceiling + ".in_flight"), 0)
        << " requests in flight, every cell read as text. On a machine where the stations, "
           "the server and the database share the cores, the ratio to it is bounded by the "
           "cores, not by the server: the bound column is what a server that cost nothing "
           "would reach in this run. The server is judged instead by the ratios of CPU per "
           "lookup below.\n\n"
           "| path | lookups/s | median ms | p99 ms | ratio to the ceiling | cores' bound "
           "without the server, to the ceiling |\n"
           "|---|---|---|---|---|---|\n"
        << "| libpq, pipelined (the ceiling) | " << fixed(ceilingLps, 0) << " | "
        << ms(f.number(ceiling + ".median_us")) << " | " << ms(f.number(ceiling + ".p99_us"))
        << " | 1.00 | — |\n"
        << "| tessel-apserver, " << fixed(f.number(QStringLiteral("tput.postgresql.clients")), 0)
        << " stations on one event loop | " << fixed(served, 0) << " | "
        << ms(f.number(QStringLiteral("tput.postgresql.median_us"))) << " | "
        << ms(f.number(QStringLiteral("tput.postgresql.p99_us"))) << " | " << fixed(r, 2) << " | "
        << fixed(bound, 2) << " |\n"
        << "| tessel-apserver, a thread per station (previous generator) | "
        << fixed(f.number(threads + ".lookups_per_s"), 0) << " | "
        << ms(f.number(threads + ".median_us")) << " | " << ms(f.number(threads + ".p99_us"))
        << " | " << fixed(ratio(f.number(threads + ".lookups_per_s"), ceilingLps), 2) << " | — |\n";
    // Has to follow the table above directly: it adds its own paragraphs and tables under the 4a
    // heading without writing a new heading.
    writeCpuPerLookup(out, f);
}

// 4b. The peer a plant would run instead of our server: the station's own
// key-part text from pgbench, through PgBouncer and directly.
void writePooler(QTextStream &out, const Figures &f) {
    const QString bouncer = QStringLiteral("pgbench.keypart.pgbouncer");
    // The baseline's rate and median are read once here and serve as denominators for all the rows
    // below.
    const auto bouncerTps = f.number(bouncer + ".tps");
    const auto bouncerMedian = f.number(bouncer + ".median_us");
    out << "\n### 4b. Against PgBouncer: the station's key-part text, the same clients\n\n"
           "Baseline: `pgbench -f` with the station's exact key-part text (its `?` a pgbench "
           "variable holding one of the plant's sample serials, a script per serial), "
        << fixed(f.number(QStringLiteral("pgbench.clients")), 0)
        << " clients, as the read-only role, through PgBouncer 1.18 (transaction pooling, a "
           "pool of 8 server connections), and directly against PostgreSQL (64 server "
           "connections) for comparison; both `-M simple`, the serial quoted into the text "
           "(with parameters pgbench takes the text's own `:MI` for a variable; and "
           "transaction pooling keeps no prepared statements), where tessel-apserver keeps "
           "each text prepared on each of its connections. Latencies of pgbench are from its "
           "per-transaction "
           "log (`-l`), those of tessel-apserver from its stations, both the whole round trip "
           "of one lookup.\n\n"
           "| path | lookups/s | median ms | p99 ms | throughput / PgBouncer's | target | "
           "result | median / PgBouncer's | target | result |\n"
           "|---|---|---|---|---|---|---|---|---|---|\n";
    // The rate has its own full key because its ending differs by source, ".tps" for pgbench and
    // ".lookups_per_s" for the stations, while the latency endings are the same and can be added
    // to key. The flag targeted marks the row that is judged.
    struct Row {
        const char *name;
        QString key;
        QString tps;
        bool targeted;
    };
    // clang-format off
    const Row rows[] = {
        {"pgbench through PgBouncer (baseline)", bouncer, bouncer + ".tps", false},
        {"pgbench directly", QStringLiteral("pgbench.keypart.direct"), QStringLiteral("pgbench.keypart.direct.tps"), false},
        {"tessel-apserver", QStringLiteral("tput.postgresql"), QStringLiteral("tput.postgresql.lookups_per_s"), true},
    };
    // clang-format on
    for (const Row &row : rows) {
        const auto tps = f.number(row.tps);
        const auto median = f.number(row.key + ".median_us");
        // The baseline row is divided by itself and shows 1.00, unless its figure is missing or
        // not positive.
        const auto tpsRatio = ratio(tps, bouncerTps);
        const auto medianRatio = ratio(median, bouncerMedian);
        // The two targets point in opposite directions: throughput must be at least 1.50 times the
        // baseline's, the median at most 0.80 times. With 30,000 against 20,000 lookups/s and 800
        // against 1000 µs both are just met. Rows without a target fill the same two cells with
        // dashes, which keeps the column count right.
        out << "| " << row.name << " | " << fixed(tps, 0) << " | " << ms(median) << " | "
            << ms(f.number(row.key + ".p99_us")) << " | " << fixed(tpsRatio, 2) << " | "
            << (row.targeted ? QStringLiteral("≥ 1.50 | ") + verdict(tpsRatio, 1.5, true)
                             : QStringLiteral("— | —"))
            << " | " << fixed(medianRatio, 2) << " | "
            << (row.targeted ? QStringLiteral("≤ 0.80 | ") + verdict(medianRatio, 0.8)
                             : QStringLiteral("— | —"))
            << " |\n";
    }
}

// 4d. The same stations over TLS, against plain and against PgBouncer with
// its own TLS.
void writeTlsThroughput(QTextStream &out, const Figures &f) {
    const QString bouncer = QStringLiteral("pgbench.keypart.pgbouncer_tls");
    const auto bouncerTps = f.number(bouncer + ".tps");
    out << "\n### 4d. Over TLS: the same stations, against plain and against PgBouncer's TLS\n\n"
           "The PostgreSQL row of section 4 again, the server with its certificate and every "
           "station on a TLS link (OpenSSL in the generator, the server's certificate checked "
           "against the plant CA and the address; the handshakes before the window). "
           "Baselines: the plain row of section 4 (the same generator and server settings), "
           "run twice more in turn with the TLS run, the ratio the median of the three "
           "rounds' ratios, and the pgbench run of 4b through PgBouncer with `client_tls_sslmode = "
           "require` "
           "and its own certificate, pgbench connecting with `sslmode=verify-full`.\n\n"
           "| path | lookups/s | median ms | p99 ms | ratio | target | result |\n"
           "|---|---|---|---|---|---|---|\n";
    // TLS against plain: the median of the rounds' own ratios.
    std::vector<double> roundRatios;
    // The first round has no suffix, so its plain side is the run that section 4 reports. The
    // later rounds put theirs before the last part of the key, as in
    // "tput.postgresql.tls.round2.lookups_per_s".
    for (const QString &round : {QString(), QStringLiteral(".round2"), QStringLiteral(".round3")}) {
        // TLS and plain are divided within one round, so a load on the machine that changes slowly
        // affects both sides of a ratio alike.
        const auto r =
            ratio(f.number(QStringLiteral("tput.postgresql.tls%1.lookups_per_s").arg(round)),
                  f.number(QStringLiteral("tput.postgresql%1.lookups_per_s").arg(round)));
        // A round with one side missing is left out, and the median is then taken over the rounds
        // that remain.
        if (r)
            roundRatios.push_back(*r);
    }
    // With no complete round there is nothing to summarize, and the empty optional makes the row
    // read "n/a" and "not run".
    const auto tlsToPlain =
        roundRatios.empty() ? std::nullopt : std::optional<double>(summarize(roundRatios).median);
    const QString tls = QStringLiteral("tput.postgresql.tls");
    // This rate is the first round's alone, so the ratio to plain, a median over the rounds, need
    // not match the rates printed in the tables.
    const auto tlsTps = f.number(tls + ".lookups_per_s");
    // Unlike the rows of 4b, a row here carries its rate and ratio ready computed, since the
    // ratios come from different sources; key serves for the latencies alone.
    struct Row {
        const char *name;
        QString key;
        std::optional<double> tps;
        std::optional<double> ratio;
        double target; // 0: a baseline
    };
    // The first and third rows describe the same TLS run and repeat its rate and latencies; they
    // differ in what the rate is compared with and in the target.
    const Row rows[] = {
        {"tessel-apserver over TLS / plain (median of 3 rounds taken in turn)", tls, tlsTps,
         tlsToPlain, 0.85},
        {"pgbench through PgBouncer with TLS", bouncer, bouncerTps, std::nullopt, 0},
        {"tessel-apserver over TLS / PgBouncer with TLS", tls, tlsTps, ratio(tlsTps, bouncerTps),
         1.5},
    };
    for (const Row &row : rows) {
        // The printed limit and the one given to verdict() both come from row.target, so they
        // cannot drift apart. A target of 0 replaces ratio, target and result with two dashes and
        // "baseline", still three cells.
        out << "| " << row.name << " | " << fixed(row.tps, 0) << " | "
            << ms(f.number(row.key + ".median_us")) << " | " << ms(f.number(row.key + ".p99_us"))
            << " | "
            << (row.target > 0 ? fixed(row.ratio, 2) + QStringLiteral(" | ≥ ") +
                                     QString::number(row.target, 'f', 2) + QStringLiteral(" | ") +
                                     verdict(row.ratio, row.target, true)
                               : QStringLiteral("— | — | baseline"))
            << " |\n";
    }
}

// 4c. The same run against a streaming standby, and split between two servers.
void writePlantScale(QTextStream &out, const Figures &f) {
    // The denominator for both rows. For two servers the ratio tells what a second server adds:
    // 45,000 lookups/s against 30,000 for one gives 1.50.
    const auto one = f.number(QStringLiteral("tput.postgresql.lookups_per_s"));
    out << "\n### 4c. A standby, and two servers on one PostgreSQL\n\n"
           "Baseline: the PostgreSQL row of section 4, one tessel-apserver on the primary "
           "with all "
        << fixed(f.number(QStringLiteral("tput.postgresql.clients")), 0)
        << " stations. The standby is a streaming replica of the same server "
           "(`pg_basebackup -R`); the two servers (8 workers each) split the stations "
           "between them. Reported, no target.\n\n"
           "| run | lookups/s | median ms | p99 ms | ratio to one server on the primary |\n"
           "|---|---|---|---|---|\n";
    // clang-format off
    const std::pair<const char *, const char *> rows[] = {
        {"one server on a streaming standby", "tput.postgresql.standby"},
        {"two servers, half the stations each", "tput.postgresql.two_servers"},
    };
    // clang-format on
    for (const auto &[name, key] : rows) {
        // Both rows share the key layout of the section 4 run, so the prefix in the list above is
        // all that a further run of this kind would need.
        const QString k = QString::fromLatin1(key);
        const auto lps = f.number(k + ".lookups_per_s");
        out << "| " << name << " | " << fixed(lps, 0) << " | " << ms(f.number(k + ".median_us"))
            << " | " << ms(f.number(k + ".p99_us")) << " | " << fixed(ratio(lps, one), 2) << " |\n";
    }
}

// 5. The scan through the real window, and where its time goes.
void writeScan(QTextStream &out, const Figures &f) {
    out << "\n## 5. Scan end to end: the real window, large SQLite plant\n\n"
           "From the Enter key to the completion line in Memo1, `send.bat` a trivial one "
           "(started without waiting for it, its own run not counted). Each scan is taken in "
           "turn with its floor, in the same process: the same lookups alone through the "
           "window's RemoteQuery, plus a bare `posix_spawn` of the same `send.bat`; the target "
           "is on the median of each scan's distance to its own floor.\n\n"
           "| lookup | median ms | p99 ms | median of each scan over its floor ms | target | "
           "result |\n|---|---|---|---|---|---|\n";
    for (const char *kind : Kinds) {
        const QString key = QStringLiteral("scan.%1").arg(kind);
        // The recorded median of each scan's own distance to its floor. Like the paired ratios it
        // cannot be worked out from the other columns.
        const auto over = f.number(key + ".over_floor.median_us");
        // verdict() gets the figure in microseconds, so the limit of 0.5 ms is passed as 500.
        out << "| " << kindText(kind) << " | " << ms(f.number(key + ".median_us")) << " | "
            << ms(f.number(key + ".p99_us")) << " | " << ms(over) << " | ≤ 0.5 ms | "
            << verdict(over, 500) << " |\n";
    }

    out << "\nWhere a scan's time goes, measured in the same process: the lookups alone "
           "through the window's RemoteQuery, the hand-off alone (`startSendBat()` of the last "
           "scan's VPD.TXT, as the "
           "station starts `send.bat`), and for comparison the same command started by a "
           "bare posix_spawn in this program.\n\n| part | median ms | p99 ms |\n|---|---|---|\n";
    // The names are printed as row labels and also complete the keys, so renaming a label here
    // would lose its figures. The parts are reported without a target.
    for (const char *part :
         {"lookup.keypart", "lookup.fallback", "lookup.assembly", "handoff", "posix_spawn"}) {
        const QString key = QStringLiteral("scan.part.%1").arg(part);
        out << "| " << part << " | " << ms(f.number(key + ".median_us")) << " | "
            << ms(f.number(key + ".p99_us")) << " |\n";
    }
}

// 6. The station's start-up and memory, the server's memory.
void writeStartupAndMemory(QTextStream &out, const Figures &f) {
    // This figure is in milliseconds already, and so is the limit of 300 it is judged by; passing
    // it to ms() would divide it by a thousand again.
    const auto start = f.number(QStringLiteral("startup.median_ms"));
    // The memory figures arrive in kilobytes and are divided by 1024 before they are printed and
    // judged, so 81,920 KB is 80.0 MB and just meets its target. The conditional expressions below
    // hand an empty optional on unchanged, as there is nothing to divide.
    const auto peak = f.number(QStringLiteral("startup.peak_rss_kb"));
    const auto idle = f.number(QStringLiteral("mem.server.idle_kb"));
    // Read as recorded and kept in kilobytes, the unit of its limit of 64; the idle and connected
    // totals in the table are not used to work it out.
    const auto perConnection = f.number(QStringLiteral("mem.server.per_connection_kb"));
    out << "\n## 6. Start-up and memory\n\n| measure | value | target | result "
           "|\n|---|---|---|---|\n"
        << "| station: exec to the window shown, link open (median of "
        << fixed(f.number(QStringLiteral("startup.runs")), 0) << " runs, Xvfb) | " << fixed(start)
        << " ms (p99 " << fixed(f.number(QStringLiteral("startup.p99_ms"))) << " ms) | ≤ 300 ms | "
        << verdict(start, 300) << " |\n"
        << "| station peak RSS | " << fixed(peak ? std::optional<double>(*peak / 1024) : peak)
        << " MB | ≤ 80 MB | " << verdict(peak ? std::optional<double>(*peak / 1024) : peak, 80)
        << " |\n"
        << "| server RSS idle (large SQLite plant, 8 workers) | "
        << fixed(idle ? std::optional<double>(*idle / 1024) : idle) << " MB | ≤ 30 MB | "
        << verdict(idle ? std::optional<double>(*idle / 1024) : idle, 30) << " |\n"
        << "| server RSS with " << fixed(f.number(QStringLiteral("mem.server.connections")), 0)
        << " idle stations | "
        << fixed(f.number(QStringLiteral("mem.server.connected_kb")).value_or(0) / 1024)
        << " MB: " << fixed(perConnection) << " KB per connection | ≤ 64 KB per connection | "
        << verdict(perConnection, 64) << " |\n";
    // The TLS run has its own connection count and per-connection figure, judged by the same limit
    // of 64 KB as the plain stations, so encryption gets no extra allowance.
    const auto perTls = f.number(QStringLiteral("mem.tls.per_connection_kb"));
    out << "| server RSS with " << fixed(f.number(QStringLiteral("mem.tls.connections")), 0)
        << " idle TLS stations (a fresh server with its certificate) | "
        << fixed(f.number(QStringLiteral("mem.tls.connected_kb")).value_or(0) / 1024)
        << " MB: " << fixed(perTls) << " KB per connection | ≤ 64 KB per connection | "
        << verdict(perTls, 64) << " |\n";
    const auto before = f.number(QStringLiteral("mem.large.idle_kb"));
    const auto after = f.number(QStringLiteral("mem.large.after_kb"));
    // Both figures are in kilobytes, so the unit cancels and no conversion is needed: 40,960 after
    // against 20,480 before gives 2.00, the most that is still met.
    const auto grown = ratio(after, before);
    // The answer size is in bytes and is divided by 1024 x 1024, so 4,194,304 bytes print as 4.0
    // MiB. The ratio is judged from the raw figures, not from the rounded megabytes in the row.
    out << "| server RSS after 3 rounds of "
        << fixed(f.number(QStringLiteral("mem.large.stations")), 0) << " answers of "
        << fixed(f.number(QStringLiteral("mem.large.answer_bytes")).value_or(0) / 1048576.0)
        << " MiB at once, to its idle RSS | "
        << fixed(after ? std::optional<double>(*after / 1024) : after) << " MB / "
        << fixed(before ? std::optional<double>(*before / 1024) : before)
        << " MB = " << fixed(grown, 2) << " | ≤ 2.00 | " << verdict(grown, 2.0) << " |\n";
}

// 7. What the monitoring port costs the stations.
void writeMonitoring(QTextStream &out, const Figures &f) {
    const auto off = f.number(QStringLiteral("mon.off.median_us"));
    const auto on = f.number(QStringLiteral("mon.on.median_us"));
    // A ratio of the two medians printed above, not a median of paired ratios. It is shown with
    // three decimals because the target is so near to 1: a missed 1.024 would read as 1.02 with
    // two.
    const auto r = ratio(on, off);
    out << "\n## 7. Monitoring: lookups while Prometheus scrapes every second\n\n"
           "One client's scans (all kinds, small SQLite plant) taken in turn against two "
           "servers of the same file: one without the monitoring port, one with "
           "`--metrics-listen`, scraped every second by Prometheus during the run ("
        << fixed(f.number(QStringLiteral("mon.scrapes")), 0) << " scrapes, "
        << fixed(f.number(QStringLiteral("mon.scans")), 0)
        << " scans each).\n\n| server | median ms | p99 ms |\n|---|---|---|\n"
        << "| without monitoring | " << ms(off) << " | "
        << ms(f.number(QStringLiteral("mon.off.p99_us"))) << " |\n"
        << "| with monitoring, scraped | " << ms(on) << " | "
        << ms(f.number(QStringLiteral("mon.on.p99_us"))) << " |\n\n"
        << "| measure | value | target | result |\n|---|---|---|---|\n"
        << "| median with / without | " << fixed(r, 3) << " | ≤ 1.02 | " << verdict(r, 1.02)
        << " |\n";
}

} // namespace

// Returns 0 when the report was saved and 1 when it could not be written. Missing figures do not
// count as a failure.
int writeReport(const QString &inPath, const QString &outPath) {
    const Figures f(inPath);
    // The whole text is built in memory first, so the file and the copy on standard output have
    // the same content.
    QString md;
    QTextStream out(&md);
    // The order here is the order of the report, not that of the definitions: 4c comes before 4d.
    // The functions must share one signature for the list to compile. writeCpuPerLookup is absent
    // because writeThroughput calls it, and adding it here would print its tables twice.
    for (auto section : {writeHeader, writePlants, writeLatency, writeGrowth, writeTlsLatency,
                         writeThroughput, writePooler, writePlantScale, writeTlsThroughput,
                         writeScan, writeStartupAndMemory, writeMonitoring})
        section(out, f);

    // QSaveFile writes to a temporary file and puts it in place of the target on commit(), so a
    // failed write leaves an earlier report as it was.
    QSaveFile file(outPath);
    // The steps run from left to right and stop at the first failure, so commit() is reached only
    // after a successful write. Without a commit the temporary file is discarded.
    if (!file.open(QIODevice::WriteOnly) || file.write(md.toUtf8()) < 0 || !file.commit()) {
        std::fprintf(stderr, "tessel-bench: cannot write %s\n", qPrintable(outPath));
        return 1;
    }
    // Reached after a successful save only, so text on standard output means that the file was
    // written too.
    std::fputs(md.toUtf8().constData(), stdout);
    return 0;
}
