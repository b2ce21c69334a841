#pragma once
// Test support: the real tessel-apserver on a loopback port, and fresh
// databases for it to serve.

#include <QProcess>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

class QRegularExpression;

class ApserverProcess {
  public:
    explicit ApserverProcess(QString dbSpec, QStringList extraArgs = {});
    ~ApserverProcess();
    ApserverProcess(const ApserverProcess &) = delete;
    ApserverProcess &operator=(const ApserverProcess &) = delete;

    // Starts the server and waits until it listens: on a free port the first
    // time, on the same port after stop().
    bool start();
    void stop();
    quint16 port() const { return port_; }
    // The running server's process id, 0 when it is not running.
    qint64 processId() const { return process_.processId(); }
    // What the server wrote to standard error so far.
    QString log();

  private:
    QByteArray logBytes();

    QString dbSpec_;
    QStringList extraArgs_;
    QProcess process_;
    QTemporaryDir logDir_;
    quint16 port_ = 0;
};

// One run of tessel-apserver to its end, for command lines that must make it
// exit (help, refusals). A run still going after 30 s is killed and answers
// exit code -1; a crash answers -2.
// Waits, within a bound, for a line of the server's log: the server writes
// it before its answer, but the line reaches the test through a file.
bool logShows(ApserverProcess &server, const QRegularExpression &line);

struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};
ProgramRun runApserver(const QStringList &args);

// A fresh SQLite file with the schema (the project's own unless one is given)
// and the fixture; returns "sqlite:PATH".
QString createSqliteDatabase(const QString &path, const QString &fixtureSql,
                             const QString &schemaSql = QString());

// A fresh database on the test PostgreSQL server (TESSEL_TEST_PG) with the
// schema (the project's own unless one is given) and the fixture; returns its
// URL. Empty when no server is configured: callers use TESSEL_REQUIRE_POSTGRES
// first.
QString createPostgresDatabase(const QString &fixtureSql, const QString &schemaSql = QString());

// A connection named connection to the PostgreSQL database of url, open and
// left open for the caller (who removes it); one that cannot be opened ends
// the run.
QSqlDatabase openPostgres(const QString &url, const QString &connection);

// Runs fn on a connection of the test PostgreSQL server's administrator
// (TESSEL_TEST_PG) to database (empty: the one TESSEL_TEST_PG names), removed
// afterwards. False, with a warning and fn not run, when it cannot be opened.
bool asPostgresAdmin(const std::function<void(QSqlDatabase &)> &fn,
                     const QString &database = QString());

// True when a test PostgreSQL server is configured.
bool postgresConfigured();

// Sessions of db's database waiting for an advisory lock; -1 when the count
// fails. Other databases' are left out: tests beside this one hold their own.
int advisoryLockWaiters(const QSqlDatabase &db);

// Skips the test without a PostgreSQL server, except under CI, where a missing
// server is a failure: the PostgreSQL tests must never be skipped silently.
#define TESSEL_REQUIRE_POSTGRES()                                                                  \
    do {                                                                                           \
        if (!postgresConfigured()) {                                                               \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                               \
                QFAIL("TESSEL_TEST_PG is not set under CI");                                       \
            QSKIP("TESSEL_TEST_PG is not set: no PostgreSQL server for this test");                \
        }                                                                                          \
    } while (0)
