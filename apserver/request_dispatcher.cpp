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

RequestDispatcher::RequestDispatcher(WorkerPool &pool, QObject *parent)
    : QObject(parent), pool_(pool) {}

std::shared_ptr<QueryInFlight> RequestDispatcher::dispatch(RequestOrigin *origin,
                                                           const wire::QueryRequest &request,
                                                           qintptr directSocket) {
    auto inFlight = std::make_shared<QueryInFlight>(directSocket);
    // Made here, read only back on the main thread: the origin may go meanwhile.
    QPointer<RequestOrigin> answerTo(origin);
    RequestLogEntry entry{origin->peer(), request.provider, request.params.value(0)};
    QElapsedTimer clock;
    clock.start();
    pool_.post([this, answerTo, request, entry, clock, inFlight](QueryBackend &backend) mutable {
        const QueryOutcome outcome = backend.run(request.sql, request.params);
        entry.milliseconds = clock.elapsed();
        QByteArray frame;
        if (outcome.ok) {
            entry.rows = outcome.result.rows.size();
            frame = wire::encodeFrame(wire::toCbor(outcome.result));
        } else {
            entry.error = outcome.error;
            frame = wire::encodeFrame(wire::errorAnswer(outcome.error));
        }
        holdLogLine(entry);
        // Written from here when the socket takes it whole: the main thread is
        // not woken for it. Whatever does not fit goes through the origin.
        const qint64 sent = sendDirect(*inFlight, frame);
        if (sent == frame.size()) {
            const int state = inFlight->state_.exchange(0, std::memory_order_acq_rel);
            if (state & QueryInFlight::InputWaiting) {
                QMetaObject::invokeMethod(
                    this,
                    [answerTo] {
                        if (answerTo)
                            answerTo->resumeReading();
                    },
                    Qt::QueuedConnection);
            }
            return;
        }
        QMetaObject::invokeMethod(
            this,
            [answerTo, rest = frame.mid(sent)] {
                if (answerTo)
                    answerTo->finishQuery(rest);
            },
            Qt::QueuedConnection);
    });
    return inFlight;
}

qint64 RequestDispatcher::sendDirect(QueryInFlight &inFlight, const QByteArray &frame) {
    if (inFlight.directSocket_ < 0)
        return 0;
    const qint64 sent = sendWithoutWaiting(inFlight.directSocket_, frame.constData(), frame.size());
    closeDuplicate(inFlight.directSocket_);
    inFlight.directSocket_ = -1;
    // A broken link: the connection hears of it from its socket.
    return sent < 0 ? 0 : sent;
}

} // namespace apserver
