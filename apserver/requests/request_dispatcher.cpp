/*
 * Carries a station's query from the policy check to its answer while holding each peer address to
 * its number of running requests. dispatch() answers a refused query at once and passes others to
 * admit(), which starts them or queues them in peers_ under their host. start() hands a job to the
 * runner, whose done callback calls finish() to log, count and answer, then release() to pass the
 * slot on. A job that took a slot must release it once, even when its station has gone.
 */
#include "apserver/requests/request_dispatcher.h"

#include "wire/frame.h"

namespace apserver {

namespace {

// The answer's frame; the log entry gets its outcome.
QByteArray answerFrame(const QueryOutcome &outcome, RequestLogEntry *entry) {
    if (!outcome.ok) {
        // The log keeps the error's code where there is one; the station still gets the text.
        entry->error = outcome.errorCode.isEmpty() ? outcome.error : outcome.errorCode;
        return wire::encodeFrame(wire::errorAnswer(outcome.error));
    }
    entry->rows = outcome.result.rows.size();
    const QByteArray frame = wire::encodeFrame(outcome.result);
    if (!frame.isEmpty())
        return frame;
    // Rows is already set here, but a non-empty error makes finish() count the request as Error
    // and the log line leave the rows out.
    entry->error = QStringLiteral("Answer too large for one message");
    return wire::encodeFrame(wire::errorAnswer(entry->error));
}

} // namespace

RequestDispatcher::RequestDispatcher(QueryRunner &runner, QueryPolicy policy, int peerWorkers,
                                     QObject *parent)
    : QObject(parent), runner_(runner), policy_(std::move(policy)), peerWorkers_(peerWorkers) {}

std::shared_ptr<QueryInFlight> RequestDispatcher::dispatch(RequestOrigin *origin,
                                                           const wire::QueryRequest &request) {
    auto inFlight = std::make_shared<QueryInFlight>();
    Job job{origin,
            request,
            {origin->peer(), request.provider, request.params.value(0)},
            origin->peerHost(),
            policy_.kind(request.sql),
            {},
            inFlight};
    job.clock.start();
    // Refused here: never prepared, never run.
    if (const QString refusal = policy_.refusal(request.sql); !refusal.isEmpty()) {
        figures_.refused(Refusal::Policy);
        // No slot was taken yet, so nothing is released; the station is answered before dispatch()
        // returns.
        finish(job, {false, {}, refusal}, true);
        return inFlight;
    }
    admit(std::move(job));
    return inFlight;
}

void RequestDispatcher::admit(Job job) {
    PeerLoad &load = peers_[job.host];
    if (load.running >= peerWorkers_) {
        load.waiting.push_back(std::move(job));
        return;
    }
    ++load.running;
    start(std::move(job));
}

void RequestDispatcher::start(Job job) {
    QueryJob query{job.request.sql, job.request.params, policy_.isStationText(job.request.sql),
                   job.inFlight, nullptr};
    if (job.inFlight->abandoned()) {
        // A request that waited behind its peer's: the station went meanwhile.
        finish(job, stationWent());
        return release(job.host);
    }
    query.done = [this, job](const QueryOutcome &outcome) mutable {
        finish(job, outcome);
        release(job.host);
    };
    runner_.run(std::move(query));
}

void RequestDispatcher::finish(Job &job, const QueryOutcome &outcome, bool refused) {
    // Read before the answer is encoded. The clock has run since dispatch(), so time spent waiting
    // behind the peer's other requests counts; 2700000 ns is logged as 2 ms.
    const qint64 nanoseconds = job.clock.nsecsElapsed();
    job.entry.milliseconds = nanoseconds / 1000000;
    const QByteArray frame = answerFrame(outcome, &job.entry);
    holdRequestLine(job.entry);
    const LookupOutcome counted = refused                      ? LookupOutcome::Refused
                                  : !job.entry.error.isEmpty() ? LookupOutcome::Error
                                  : job.entry.rows == 0        ? LookupOutcome::NoRow
                                                               : LookupOutcome::Rows;
    figures_.lookup(job.host, job.kind, counted, nanoseconds, frame.size());
    if (job.origin)
        job.origin->answer(frame);
}

void RequestDispatcher::release(const QString &host) {
    const auto found = peers_.find(host);
    if (found == peers_.end())
        return;
    PeerLoad &load = found.value();
    if (load.waiting.empty()) {
        if (--load.running == 0)
            peers_.erase(found);
        return;
    }
    // The slot goes straight to the next job, so running stays unchanged. The job is taken off the
    // queue before start(), because a statement that ends within run() comes back here and may
    // erase this entry.
    Job next = std::move(load.waiting.front());
    load.waiting.pop_front();
    start(std::move(next));
}

} // namespace apserver
