#pragma once
// What a PostgreSQL connection is given: the options it opens with, a
// station's text as PostgreSQL takes it, a request made from a QueryJob, and
// the statements a connection keeps prepared.

#include "apserver/requests/query_runner.h"
#include "db/database_spec.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <optional>
#include <vector>

namespace apserver {

struct PostgresOptions {
    plantdb::DatabaseSpec spec;
    int statementTimeoutMs = 10000;
    qint64 maxAnswer = 0;
    bool acceptPrivilegedRole = false;

    // Past the statement time-out, the database gets this long to report it.
    static constexpr int GraceMs = 2000;
    // For a request the database did not answer at all in time.
    QString noAnswerText() const;
};

// A station's text as PostgreSQL takes it.
struct PostgresText {
    explicit PostgresText(const QString &sql);
    QByteArray text; // with $n parameters
    // A query is run; anything else is only parsed, for the database's own
    // text on a syntax error or a second statement, and refused.
    bool execute = false;
};

// A request as a connection runs it.
struct PostgresRequest {
    PostgresRequest(QueryJob query, const PostgresText &sql);
    // One of the station's own lookups: it may go behind others on a connection.
    bool goesBehindOthers() const { return job.stationText && execute; }
    QByteArray text;
    bool execute = false;
    std::vector<QByteArray> values;
    std::vector<bool> nulls;
    // Set when the request opens a connection or the database reaches it; a
    // request sent once more keeps it.
    std::optional<QDeadlineTimer> deadline;
    int attempt = 1;
    // Sent once more only on a connection opened after its first was lost:
    // a database restarting or failing over ends the others too.
    quint64 lostAfterOpening = 0;
    QueryJob job;
};

// The station's texts are parsed once per connection and kept under a name
// of their own; other texts are parsed for each request. Forgotten with the
// connection; a statement that fails to run is forgotten and dropped, so a
// plan made stale by a changed table is made afresh.
class PreparedStatements {
  public:
    struct Entry {
        QByteArray text; // as sent, with $n parameters
        QByteArray name;
        bool ready = false; // prepared and run once: later requests use it
    };

    // The entry for text, ready or still being prepared; or null.
    const Entry *find(const QByteArray &text) const;
    // A name no statement of this connection has had.
    QByteArray newName() { return "tessel_" + QByteArray::number(++lastNumber_); }
    void add(const QByteArray &text, const QByteArray &name) { entries_.push_back({text, name}); }
    void setReady(const QByteArray &name);
    // False when no entry had that name.
    bool forget(const QByteArray &name);
    void clear() { entries_.clear(); }

  private:
    std::vector<Entry> entries_;
    quint64 lastNumber_ = 0;
};

} // namespace apserver
