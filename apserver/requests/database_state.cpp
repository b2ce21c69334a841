#include "apserver/requests/database_state.h"

#include <QDateTime>
#include <QMutex>
#include <atomic>

namespace apserver {

namespace {

struct State {
    QMutex mutex;
    std::atomic<bool> down{false};
    std::optional<DatabaseFault> fault;
    QDateTime since;
    QDateTime reachableSince; // null until it was unreachable once
    std::function<void(const DatabaseStateChange &)> listener;
};

State &state() {
    static State s;
    return s;
}

QString kindName(DatabaseFault::Kind kind) {
    switch (kind) {
    case DatabaseFault::Kind::Unreachable:
        return QStringLiteral("database unreachable");
    case DatabaseFault::Kind::Misconfigured:
        return QStringLiteral("database refuses the server");
    case DatabaseFault::Kind::Failed:
        break;
    }
    return QStringLiteral("database set-up failed");
}

QString statusOf(const State &s) {
    if (!s.fault)
        return {};
    return QStringLiteral("%1 since %2")
        .arg(kindName(s.fault->kind), s.since.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
}

} // namespace

void onDatabaseStateChange(std::function<void(const DatabaseStateChange &)> listener) {
    State &s = state();
    QMutexLocker lock(&s.mutex);
    s.listener = std::move(listener);
}

QueryOutcome unopenedDatabase(const DatabaseFault &fault) {
    State &s = state();
    QString since;
    {
        QMutexLocker lock(&s.mutex);
        const bool changed = !s.fault || s.fault->detail != fault.detail;
        if (!s.fault)
            s.since = QDateTime::currentDateTime();
        s.fault = fault;
        s.down = true;
        since = s.since.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // Every worker meets the same fault: it is told once, and again
        // only when it changes.
        if (changed && s.listener)
            s.listener(
                {false,
                 QStringLiteral("tessel-apserver: %1: %2").arg(kindName(fault.kind), fault.detail),
                 statusOf(s)});
    }
    QueryOutcome outcome;
    outcome.error = QStringLiteral("The plant database is not reachable (server log: %1 since %2)")
                        .arg(kindName(fault.kind), since);
    outcome.errorCode = kindName(fault.kind);
    outcome.unreachable = fault.kind == DatabaseFault::Kind::Unreachable;
    return outcome;
}

void databaseOpened() {
    State &s = state();
    if (!s.down.load(std::memory_order_relaxed))
        return;
    QMutexLocker lock(&s.mutex);
    if (!s.fault)
        return;
    const qint64 seconds = s.since.secsTo(QDateTime::currentDateTime());
    s.fault.reset();
    s.down = false;
    s.reachableSince = QDateTime::currentDateTime();
    if (s.listener)
        s.listener(
            {true,
             QStringLiteral("tessel-apserver: database reachable again after %1 s").arg(seconds),
             QString()});
}

std::optional<DatabaseFault> currentDatabaseFault() {
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return s.fault;
}

DatabaseReach databaseReach() {
    State &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.fault)
        return {false, s.since};
    return {true, s.reachableSince};
}

QString databaseStatus() {
    State &s = state();
    QMutexLocker lock(&s.mutex);
    return statusOf(s);
}

} // namespace apserver
