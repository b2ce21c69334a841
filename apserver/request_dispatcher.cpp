#include "apserver/request_dispatcher.h"

#include "apserver/request_log.h"
#include "apserver/socket_handle.h"

#include <QElapsedTimer>
#include <QPointer>

namespace apserver {

bool QueryInFlight::wakeWhenAnswered() {
    int state = state_.load(std::memory_order_acquire);
    while (state & Running) {
        if ((state & InputWaiting) ||
            state_.compare_exchange_weak(state, state | InputWaiting, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

// One request from its dispatch to its answer.
struct RequestDispatcher::Job {
    // Made on the main thread and read only there: the origin may go meanwhile.
    QPointer<RequestOrigin> origin;
    wire::QueryRequest request;
    RequestLogEntry entry;
    QString host;
    QElapsedTimer clock;
    std::shared_ptr<QueryInFlight> inFlight;
};

namespace {

// The answer's frame; the log entry gets its outcome.
QByteArray answerFrame(const QueryOutcome &outcome, RequestLogEntry *entry) {
    if (!outcome.ok) {
        entry->error = outcome.errorCode.isEmpty() ? outcome.error : outcome.errorCode;
        return wire::encodeFrame(wire::errorAnswer(outcome.error));
    }
    entry->rows = outcome.result.rows.size();
    const QByteArray frame = wire::encodeFrame(wire::toCbor(outcome.result));
    if (!frame.isEmpty())
        return frame;
    entry->error = QStringLiteral("Answer too large for one message");
    return wire::encodeFrame(wire::errorAnswer(entry->error));
}

// Writes what the socket takes of the frame without waiting, through the
// duplicate handle, which is closed then; the bytes written.
qint64 sendDirect(qintptr &socket, const QByteArray &frame) {
    if (socket < 0)
        return 0;
    const qint64 sent = sendWithoutWaiting(socket, frame.constData(), frame.size());
    closeDuplicate(socket);
    socket = -1;
    // A broken link: the origin hears of it from its own socket.
    return sent < 0 ? 0 : sent;
}

} // namespace

RequestDispatcher::RequestDispatcher(WorkerPool &pool, QueryPolicy policy, int peerWorkers,
                                     QObject *parent)
    : QObject(parent), pool_(pool), policy_(std::move(policy)), peerWorkers_(peerWorkers) {}

std::shared_ptr<QueryInFlight> RequestDispatcher::dispatch(RequestOrigin *origin,
                                                           const wire::QueryRequest &request,
                                                           qintptr directSocket) {
    auto inFlight = std::make_shared<QueryInFlight>(directSocket);
    Job job{origin,
            request,
            {origin->peer(), request.provider, request.params.value(0)},
            origin->peerHost(),
            {},
            inFlight};
    job.clock.start();
    // Refused here, on the main thread: never prepared, never run.
    if (const QString refusal = policy_.refusal(request.sql); !refusal.isEmpty()) {
        const QByteArray frame = answerFrame({false, {}, refusal}, &job.entry);
        holdLogLine(job.entry);
        deliver(job, frame);
        return inFlight;
    }
    admit(std::move(job));
    return inFlight;
}

void RequestDispatcher::admit(Job job) {
    const QString host = job.host;
    WorkerPool::Task task = [this, job](QueryBackend &backend) mutable {
        if (serve(backend, job))
            release(job.host);
    };
    {
        QMutexLocker lock(&peersMutex_);
        PeerLoad &load = peers_[host];
        if (load.running >= peerWorkers_) {
            load.waiting.push_back(std::move(task));
            return;
        }
        ++load.running;
    }
    pool_.post(std::move(task));
}

void RequestDispatcher::release(const QString &host) {
    WorkerPool::Task next;
    {
        QMutexLocker lock(&peersMutex_);
        const auto found = peers_.find(host);
        if (found == peers_.end())
            return;
        PeerLoad &load = found.value();
        if (load.waiting.empty()) {
            if (--load.running == 0)
                peers_.erase(found);
            return;
        }
        next = std::move(load.waiting.front());
        load.waiting.pop_front();
    }
    pool_.post(std::move(next));
}

bool RequestDispatcher::serve(QueryBackend &backend, Job &job) {
    const std::atomic<bool> &abandoned = job.inFlight->abandoned_;
    QueryOutcome outcome;
    if (abandoned.load())
        outcome.error = QStringLiteral("Statement cancelled: the station went");
    else
        outcome = backend.run(job.request.sql, job.request.params, &abandoned);
    // The main thread's backend stops a statement short and waits for no
    // lock: what it did not answer runs again, in full, on a worker.
    if (!outcome.ok && pool_.isCallerBackend(backend)) {
        pool_.postToWorker([this, job](QueryBackend &worker) mutable {
            if (serve(worker, job))
                release(job.host);
        });
        return false;
    }
    job.entry.milliseconds = job.clock.elapsed();
    const QByteArray frame = answerFrame(outcome, &job.entry);
    holdLogLine(job.entry);
    deliver(job, frame);
    return true;
}

// Written from the worker when the socket takes it whole: the main thread is
// not woken for it. Whatever does not fit goes through the origin.
void RequestDispatcher::deliver(Job &job, const QByteArray &frame) {
    const qint64 sent = sendDirect(job.inFlight->directSocket_, frame);
    QPointer<RequestOrigin> origin = job.origin;
    if (sent < frame.size()) {
        QMetaObject::invokeMethod(
            this,
            [origin, rest = frame.mid(sent)] {
                if (origin)
                    origin->finishQuery(rest);
            },
            Qt::QueuedConnection);
        return;
    }
    const int state = job.inFlight->state_.exchange(0, std::memory_order_acq_rel);
    if (state & QueryInFlight::InputWaiting) {
        QMetaObject::invokeMethod(
            this,
            [origin] {
                if (origin)
                    origin->resumeReading();
            },
            Qt::QueuedConnection);
    }
}

} // namespace apserver
