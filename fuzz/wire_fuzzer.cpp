// libFuzzer target for what the server reads from untrusted peers: the frame
// reader and the message parsers. Run by scripts/fuzz.sh.

#include "wire/frame.h"
#include "wire/messages.h"

#include <QCborValue>
#include <cstdint>
#include <cstdlib>

namespace {

// Small enough that the fuzzer reaches the limit, large enough for real frames.
constexpr qint64 FuzzMaxFrame = 64 * 1024;

void parseEveryShape(const QCborMap &m) {
    QString error;
    wire::HelloRequest hello;
    wire::HelloAnswer helloAnswer;
    wire::QueryRequest query;
    wire::QueryResult result;
    wire::fromCbor(m, &hello, &error);
    wire::fromCbor(m, &helloAnswer, &error);
    if (wire::fromCbor(m, &query, &error)) {
        // What parses must survive a round trip unchanged.
        wire::QueryRequest again;
        if (!wire::fromCbor(wire::toCbor(query), &again, &error) || again.sql != query.sql ||
            again.params != query.params)
            abort();
    }
    if (wire::fromCbor(m, &result, &error)) {
        wire::QueryResult again;
        if (!wire::fromCbor(wire::toCbor(result), &again, &error) || again.rows != result.rows)
            abort();
    }
    wire::messageType(m);
    wire::errorText(m);
}

// Feeds the stream in pieces whose sizes come from the input itself, so
// frames split across reads are covered too.
void readStream(const uint8_t *data, size_t size) {
    wire::FrameReader reader(FuzzMaxFrame);
    size_t pos = 0;
    while (pos < size) {
        const size_t piece = std::min<size_t>(size - pos, 1 + data[pos] % 97);
        reader.append(QByteArray(reinterpret_cast<const char *>(data + pos), qsizetype(piece)));
        pos += piece;
        for (;;) {
            QCborMap message;
            QString error;
            const wire::FrameReader::Status status = reader.next(&message, &error);
            if (status == wire::FrameReader::Status::Ready) {
                parseEveryShape(message);
                continue;
            }
            if (status != wire::FrameReader::Status::NeedMore) {
                if (error.isEmpty())
                    abort();
                return;
            }
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    readStream(data, size);
    // The same bytes as a frame body, so the fuzzer need not learn the header.
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    // Qt hands back a half-built map on a parse error (its lookups then read
    // past the end), so like FrameReader only a clean parse counts.
    QCborParserError parseError;
    const QCborValue value = QCborValue::fromCbor(body, &parseError);
    // A query read straight from its bytes is exactly what the tree reads.
    wire::QueryRequest straight;
    if (wire::readStationQuery(body, &straight)) {
        wire::QueryRequest tree;
        QString error;
        if (parseError.error != QCborError::NoError || parseError.offset != body.size() ||
            !value.isMap() || !wire::fromCbor(value.toMap(), &tree, &error) ||
            tree.provider != straight.provider || tree.sql != straight.sql ||
            tree.params != straight.params)
            abort();
    }
    if (parseError.error == QCborError::NoError && value.isMap()) {
        parseEveryShape(value.toMap());
        wire::FrameReader reader(FuzzMaxFrame);
        reader.append(wire::encodeFrame(value.toMap()));
        QCborMap message;
        QString error;
        reader.next(&message, &error);
    }
    return 0;
}
