// tessel-plantgen: fills an empty database with a large synthetic plant for
// benchmarks, and prints sample serials of every shape to look up.

#include "db/database_spec.h"
#include "db/fail.h"
#include "db/plant_db.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using plantdb::Dialect;

// Receives the generated rows of the four tables.
class PlantWriter {
  public:
    virtual ~PlantWriter() = default;
    virtual void part(qint64 id, const std::string &partNo) = 0;
    virtual void status(const std::string &serial, qint64 model, const std::string &time) = 0;
    virtual void keyPart(const std::string &serial, const std::string &itemSerial, qint64 itemId,
                         const std::string &time) = 0;
    virtual void sasAllocation(const std::string &itemSerial, qint64 sequence) = 0;
    virtual void finish() = 0;
};

// Straight to SQLite's own API: QSqlQuery's per-value conversions would cost
// more than the inserts themselves.
class SqliteWriter : public PlantWriter {
  public:
    explicit SqliteWriter(QSqlDatabase &db) : db_(plantdb::sqliteHandle(db)) {
        exec("BEGIN");
        part_ = prepare("INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (?, ?)");
        status_ = prepare(
            "INSERT INTO G_SN_STATUS (SERIAL_NUMBER, MODEL_ID, OUT_PROCESS_TIME) VALUES (?, ?, ?)");
        keyPart_ = prepare("INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, "
                           "UPDATE_TIME) VALUES (?, ?, ?, ?)");
        sas_ = prepare("INSERT INTO VPD_SAS_ALLOC (ITEM_PART_SN, SAS_SEQ) VALUES (?, ?)");
    }
    ~SqliteWriter() override {
        for (sqlite3_stmt *s : {part_, status_, keyPart_, sas_})
            sqlite3_finalize(s);
    }
    void part(qint64 id, const std::string &partNo) override {
        sqlite3_bind_int64(part_, 1, id);
        text(part_, 2, partNo);
        step(part_);
    }
    void status(const std::string &serial, qint64 model, const std::string &time) override {
        text(status_, 1, serial);
        sqlite3_bind_int64(status_, 2, model);
        text(status_, 3, time);
        step(status_);
    }
    void keyPart(const std::string &serial, const std::string &itemSerial, qint64 itemId,
                 const std::string &time) override {
        text(keyPart_, 1, serial);
        text(keyPart_, 2, itemSerial);
        sqlite3_bind_int64(keyPart_, 3, itemId);
        text(keyPart_, 4, time);
        step(keyPart_);
    }
    void sasAllocation(const std::string &itemSerial, qint64 sequence) override {
        text(sas_, 1, itemSerial);
        sqlite3_bind_int64(sas_, 2, sequence);
        step(sas_);
    }
    void finish() override { exec("COMMIT"); }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK && rc != SQLITE_DONE)
            fail(QString::fromUtf8(sqlite3_errmsg(db_)));
    }
    void exec(const char *sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
    sqlite3_stmt *prepare(const char *sql) {
        sqlite3_stmt *s = nullptr;
        check(sqlite3_prepare_v2(db_, sql, -1, &s, nullptr));
        return s;
    }
    static void text(sqlite3_stmt *s, int index, const std::string &value) {
        sqlite3_bind_text(s, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
    }
    void step(sqlite3_stmt *s) {
        check(sqlite3_step(s));
        sqlite3_reset(s);
    }

    sqlite3 *db_;
    sqlite3_stmt *part_ = nullptr, *status_ = nullptr, *keyPart_ = nullptr, *sas_ = nullptr;
};

// Multi-row INSERTs of about a thousand rows in one transaction: QSqlDatabase
// offers no COPY, and this keeps the generator free of external programs.
class PostgresWriter : public PlantWriter {
  public:
    explicit PostgresWriter(QSqlDatabase &db) : db_(db) {
        run("SET synchronous_commit = off");
        if (!db_.transaction())
            fail(db_.lastError().text());
    }
    void part(qint64 id, const std::string &partNo) override {
        add(parts_, "INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES ",
            std::to_string(id) + ',' + quoted(partNo));
    }
    void status(const std::string &serial, qint64 model, const std::string &time) override {
        add(statuses_,
            "INSERT INTO G_SN_STATUS (SERIAL_NUMBER, MODEL_ID, OUT_PROCESS_TIME) VALUES ",
            quoted(serial) + ',' + std::to_string(model) + ',' + quoted(time));
    }
    void keyPart(const std::string &serial, const std::string &itemSerial, qint64 itemId,
                 const std::string &time) override {
        add(keyParts_,
            "INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, UPDATE_TIME) "
            "VALUES ",
            quoted(serial) + ',' + quoted(itemSerial) + ',' + std::to_string(itemId) + ',' +
                quoted(time));
    }
    void sasAllocation(const std::string &itemSerial, qint64 sequence) override {
        add(allocations_, "INSERT INTO VPD_SAS_ALLOC (ITEM_PART_SN, SAS_SEQ) VALUES ",
            quoted(itemSerial) + ',' + std::to_string(sequence));
    }
    void finish() override {
        for (Batch *b : {&parts_, &statuses_, &keyParts_, &allocations_})
            flush(*b);
        if (!db_.commit())
            fail(db_.lastError().text());
    }

  private:
    struct Batch {
        std::string sql;
        int rows = 0;
    };
    static constexpr int kBatchRows = 1000;

    static std::string quoted(const std::string &value) {
        std::string out = "'";
        for (char c : value) {
            if (c == '\'')
                out += '\'';
            out += c;
        }
        return out + '\'';
    }
    void add(Batch &b, const char *insert, const std::string &values) {
        b.sql += b.rows == 0 ? insert : ",";
        b.sql += '(';
        b.sql += values;
        b.sql += ')';
        if (++b.rows == kBatchRows)
            flush(b);
    }
    void flush(Batch &b) {
        if (b.rows == 0)
            return;
        run(b.sql);
        b.sql.clear();
        b.rows = 0;
    }
    void run(const std::string &sql) {
        QSqlQuery query(db_);
        if (!query.exec(QString::fromStdString(sql)))
            fail(query.lastError().text());
    }

    QSqlDatabase &db_;
    Batch parts_, statuses_, keyParts_, allocations_;
};

// Part numbers: the first four characters classify the boards.
enum PartId : qint64 {
    Mainboard1 = 101,
    Mainboard2 = 102,
    Backplane1 = 111,
    Backplane2 = 112,
    PowerSupply = 121,
    Fan = 131,
    Server4U = 201,
    Server2U = 202,
    Sled = 211,
};

struct Options {
    qint64 units = 10000;
    int boardsPerUnit = 8;
    qint64 subassemblyEvery = 10;
    int depth = 2;
    qint64 statusOnly = -1; // default: a tenth of the units
    quint64 seed = 1;
};

struct Counts {
    qint64 status = 0, keyParts = 0, allocations = 0;
};

class PlantGenerator {
  public:
    PlantGenerator(const Options &options, PlantWriter &out)
        : options_(options), out_(out), random_(options.seed) {}

    void run() {
        const std::pair<qint64, const char *> parts[] = {
            {Mainboard1, "70-0421-01"}, {Mainboard2, "70-0438-02"},  {Backplane1, "70-1207-01"},
            {Backplane2, "70-1224-03"}, {PowerSupply, "60-0800-02"}, {Fan, "75-0016-01"},
            {Server4U, "90-4U24-01"},   {Server2U, "90-2U12-02"},    {Sled, "80-SL01-01"},
        };
        for (const auto &p : parts)
            out_.part(p.first, p.second);

        for (qint64 i = 0; i < options_.units; ++i)
            unit(i);
        const qint64 statusOnly = options_.statusOnly >= 0
                                      ? options_.statusOnly
                                      : std::max<qint64>(options_.units / 10, 10);
        for (qint64 i = 0; i < statusOnly; ++i)
            statusOnlyUnit(i, statusOnly);
        out_.finish();
    }

    const Counts &counts() const { return counts_; }
    const std::vector<std::pair<std::string, std::string>> &samples() const { return samples_; }

  private:
    static constexpr int kSamplesPerShape = 5;

    // Whether item i of n is one of the evenly spread samples.
    static bool isSample(qint64 i, qint64 n) {
        if (n <= kSamplesPerShape)
            return true;
        const qint64 step = n / kSamplesPerShape;
        return i % step == step / 2 && i / step < kSamplesPerShape;
    }

    char manufacturerLetter() { return "IDTB"[random_() % 4]; }
    char boardVendorDigit() { return "12"[random_() % 2]; }

    std::string boardSerial(char kind) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%c%cG%09lld", boardVendorDigit(), kind,
                      static_cast<long long>(++boards_));
        return buf;
    }

    // Plant time advances a little with every record; text as SQLite stores
    // it, which PostgreSQL reads as a timestamp literal.
    std::string nextTime() {
        clock_ += 7 + qint64(random_() % 50);
        const qint64 days = clock_ / 86400, secs = clock_ % 86400;
        // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
        const qint64 z = days + 719468, era = z / 146097, doe = z - era * 146097;
        const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
        const qint64 d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
        const qint64 y = yoe + era * 400 + (m <= 2);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                      static_cast<long long>(y), static_cast<long long>(m),
                      static_cast<long long>(d), static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
        return buf;
    }

    void status(const std::string &serial, qint64 model) {
        out_.status(serial, model, nextTime());
        ++counts_.status;
    }

    // count boards into holder: a quarter mainboards, a quarter backplanes
    // (at least one of each), the rest power supplies and fans.
    void boards(const std::string &holder, int count, bool sample) {
        const int mainboards = std::max(1, count / 4);
        const int backplanes = count >= 2 ? std::max(1, count / 4) : 0;
        for (int b = 0; b < count; ++b) {
            char kind;
            qint64 part;
            if (b < mainboards) {
                kind = 'M';
                part = b % 2 ? Mainboard2 : Mainboard1;
            } else if (b < mainboards + backplanes) {
                kind = 'P';
                part = b % 2 ? Backplane2 : Backplane1;
            } else {
                kind = b % 2 ? 'F' : 'S';
                part = b % 2 ? Fan : PowerSupply;
            }
            const std::string serial = boardSerial(kind);
            out_.keyPart(holder, serial, part, nextTime());
            ++counts_.keyParts;
            if (kind == 'M') {
                // Every 97th mainboard has no SAS address allocated.
                if (boards_ % 97 == 0) {
                    if (!sampledUnallocated_) {
                        samples_.emplace_back("keypart-no-sas", serial);
                        sampledUnallocated_ = true;
                    }
                } else {
                    out_.sasAllocation(serial, ++sasSequence_ & 0xFFFFFFFF);
                    ++counts_.allocations;
                }
            }
            if (sample && b == 0)
                samples_.emplace_back("keypart", serial);
            if (sample && kind == 'P' && b == mainboards)
                samples_.emplace_back("keypart-backplane", serial);
        }
    }

    void unit(qint64 i) {
        char serial[32];
        std::snprintf(serial, sizeof serial, "QG26%c%08lld", manufacturerLetter(),
                      static_cast<long long>(i + 1));
        const bool sample = isSample(i, options_.units);
        status(serial, i % 2 ? Server2U : Server4U);
        boards(serial, options_.boardsPerUnit, sample);
        const bool holdsSubassembly = options_.subassemblyEvery > 0 && options_.depth > 1 &&
                                      (i + 1) % options_.subassemblyEvery == 0;
        if (sample)
            samples_.emplace_back("assembly", serial);
        if (!holdsSubassembly)
            return;
        if (subassemblySamples_ < kSamplesPerShape && i >= subassemblySampleFrom()) {
            samples_.emplace_back("assembly-with-subassembly", serial);
            ++subassemblySamples_;
        }
        std::string holder = serial;
        for (int level = 2; level <= options_.depth; ++level) {
            char sub[32];
            std::snprintf(sub, sizeof sub, "NG26%c%08lld", manufacturerLetter(),
                          static_cast<long long>(++subassemblies_));
            out_.keyPart(holder, sub, Sled, nextTime());
            ++counts_.keyParts;
            status(sub, Sled);
            boards(sub, std::max(2, options_.boardsPerUnit / 2), false);
            holder = sub;
        }
    }

    qint64 subassemblySampleFrom() const {
        // Spread the samples over the plant like the other shapes.
        const qint64 holders =
            options_.subassemblyEvery > 0 ? options_.units / options_.subassemblyEvery : 0;
        const qint64 step = std::max<qint64>(1, holders / kSamplesPerShape);
        return subassemblySamples_ * step * options_.subassemblyEvery;
    }

    // A board known only by its own status record.
    void statusOnlyUnit(qint64 i, qint64 n) {
        static const std::pair<char, qint64> kinds[] = {
            {'M', Mainboard1}, {'P', Backplane2}, {'S', PowerSupply}};
        const auto &kind = kinds[i % 3];
        const std::string serial = boardSerial(kind.first);
        status(serial, kind.second);
        if (kind.first == 'M') {
            out_.sasAllocation(serial, ++sasSequence_ & 0xFFFFFFFF);
            ++counts_.allocations;
        }
        if (isSample(i / 3, std::max<qint64>(1, n / 3)))
            samples_.emplace_back(kind.first == 'M'   ? "status"
                                  : kind.first == 'P' ? "status-backplane"
                                                      : "status-other",
                                  serial);
    }

    Options options_;
    PlantWriter &out_;
    std::mt19937_64 random_;
    Counts counts_;
    std::vector<std::pair<std::string, std::string>> samples_;
    qint64 boards_ = 0, subassemblies_ = 0, sasSequence_ = 0;
    qint64 clock_ = 1767600000; // 2026-01-05 08:00 UTC
    int subassemblySamples_ = 0;
    bool sampledUnallocated_ = false;
};

void openDatabase(QSqlDatabase &db, const QString &text, bool replace, Dialect *dialect) {
    plantdb::DatabaseSpec spec;
    QString error;
    if (!plantdb::parseDatabaseSpec(text, &spec, &error))
        fail(error);
    *dialect = spec.dialect;
    if (spec.dialect == Dialect::Sqlite) {
        if (QFile::exists(spec.path)) {
            if (!replace)
                fail(spec.path + QStringLiteral(" exists; remove it or pass --replace"));
            if (!QFile::remove(spec.path))
                fail(QStringLiteral("cannot remove ") + spec.path);
        }
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("plantgen"));
        db.setDatabaseName(spec.path);
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("plantgen"));
        if (!plantdb::applyPostgresSpec(db, spec, QStringLiteral("tessel-plantgen"), &error))
            fail(error);
    }
    if (!db.open())
        fail(QStringLiteral("cannot open the database: ") + db.lastError().text());
}

void exec(QSqlDatabase &db, const QString &sql) {
    QSqlQuery query(db);
    if (!query.exec(sql))
        fail(query.lastError().text());
}

qint64 positiveNumber(const QCommandLineParser &parser, const QString &name, qint64 min) {
    bool ok = false;
    const qint64 value = parser.value(name).toLongLong(&ok);
    if (!ok || value < min)
        fail(QStringLiteral("--%1 needs a whole number of at least %2").arg(name).arg(min));
    return value;
}

int generate(const QCommandLineParser &parser) {
    Options options;
    options.units = positiveNumber(parser, QStringLiteral("units"), 0);
    options.boardsPerUnit = int(positiveNumber(parser, QStringLiteral("boards-per-unit"), 1));
    options.subassemblyEvery = positiveNumber(parser, QStringLiteral("subassembly-every"), 0);
    options.depth = int(positiveNumber(parser, QStringLiteral("depth"), 1));
    if (parser.isSet(QStringLiteral("status-only")))
        options.statusOnly = positiveNumber(parser, QStringLiteral("status-only"), 0);
    options.seed = quint64(positiveNumber(parser, QStringLiteral("seed"), 0));
    if (options.units > 99999999)
        fail(QStringLiteral("--units: at most 99999999"));

    QSqlDatabase db;
    Dialect dialect;
    openDatabase(db, parser.value(QStringLiteral("db")), parser.isSet(QStringLiteral("replace")),
                 &dialect);

    QElapsedTimer total;
    total.start();
    if (dialect == Dialect::Sqlite) {
        // A throw-away benchmark file: no journal, no syncing, a big cache for
        // the index builds.
        exec(db, QStringLiteral("PRAGMA journal_mode = OFF"));
        exec(db, QStringLiteral("PRAGMA synchronous = OFF"));
        exec(db, QStringLiteral("PRAGMA cache_size = -262144"));
    }
    plantdb::runScript(db, plantdb::schemaTablesSql(dialect));

    Counts counts;
    std::vector<std::pair<std::string, std::string>> samples;
    {
        std::unique_ptr<PlantWriter> writer;
        if (dialect == Dialect::Sqlite)
            writer = std::make_unique<SqliteWriter>(db);
        else
            writer = std::make_unique<PostgresWriter>(db);
        PlantGenerator generator(options, *writer);
        generator.run();
        counts = generator.counts();
        samples = generator.samples();
    }
    const qint64 loadMs = total.elapsed();

    plantdb::runScript(db, plantdb::schemaIndexesSql(dialect));
    const qint64 indexMs = total.elapsed() - loadMs;
    exec(db, QStringLiteral("ANALYZE"));

    for (const auto &s : samples)
        std::printf("sample %s %s\n", s.first.c_str(), s.second.c_str());
    std::printf("sample missing-assembly QG26Z00000000\n"
                "sample missing-keypart 1XG000000000\n");
    std::fflush(stdout);
    std::fprintf(stderr,
                 "tessel-plantgen: %lld units, %lld status, %lld key-part, %lld SAS rows; "
                 "load %.1f s, indexes %.1f s, total %.1f s\n",
                 static_cast<long long>(options.units), static_cast<long long>(counts.status),
                 static_cast<long long>(counts.keyParts),
                 static_cast<long long>(counts.allocations), loadMs / 1000.0, indexMs / 1000.0,
                 total.elapsed() / 1000.0);
    db.close();
    return 0;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessel-plantgen"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Fills an empty database with a synthetic plant for benchmarks and prints sample\n"
        "serials of every shape as \"sample <shape> <serial>\" lines."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("db"),
         QStringLiteral("sqlite:PATH (a new file) or postgresql://user[:password]@host[:port]/db "
                        "(an empty database)."),
         QStringLiteral("spec")},
        {QStringLiteral("replace"), QStringLiteral("Replace an existing SQLite file.")},
        {QStringLiteral("units"), QStringLiteral("Assemblies to build (default 10000)."),
         QStringLiteral("n"), QStringLiteral("10000")},
        {QStringLiteral("boards-per-unit"),
         QStringLiteral("Key parts per assembly; a quarter mainboards, a quarter backplanes "
                        "(default 8)."),
         QStringLiteral("n"), QStringLiteral("8")},
        {QStringLiteral("subassembly-every"),
         QStringLiteral("Every n-th assembly holds a chain of sub-assemblies with their own "
                        "status records and boards; 0 for none (default 10)."),
         QStringLiteral("n"), QStringLiteral("10")},
        {QStringLiteral("depth"),
         QStringLiteral("Unit levels in such an assembly, itself included (default 2)."),
         QStringLiteral("n"), QStringLiteral("2")},
        {QStringLiteral("status-only"),
         QStringLiteral("Boards known only by their status records (default a tenth of the "
                        "units)."),
         QStringLiteral("n")},
        {QStringLiteral("seed"), QStringLiteral("Random seed (default 1)."), QStringLiteral("n"),
         QStringLiteral("1")},
    });
    parser.process(app);
    if (!parser.isSet(QStringLiteral("db"))) {
        std::fprintf(stderr, "tessel-plantgen: --db is required (see --help)\n");
        return 2;
    }
    try {
        return generate(parser);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tessel-plantgen: %s\n", e.what());
        return 1;
    }
}
