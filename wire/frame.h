#pragma once
// Framing of the station <-> application server wire: a 4-byte big-endian
// length, then one CBOR map. See docs/protocol.md.

#include "wire/messages.h"

#include <QByteArray>
#include <QCborMap>
#include <QString>
#include <optional>

namespace wire {

constexpr qint64 DefaultMaxFrame = 16 * 1024 * 1024;
constexpr int HeaderSize = 4;

// The longest body the 4 length bytes can describe.
constexpr qint64 MaxFrameBody = 0xFFFFFFFFLL;

// The whole frame, header included, ready to write to a socket; empty when
// the message is longer than a frame can describe.
QByteArray encodeFrame(const QCborMap &message);
// The same bytes as encodeFrame(toCbor(result)), written straight from the
// result.
QByteArray encodeFrame(const QueryResult &result);

// A message off the wire. A query in the station's own shape is read
// straight from its bytes into query, with no CBOR tree on the way; any other
// message is the map.
struct Incoming {
    std::optional<QueryRequest> query;
    QCborMap map;
};

// Collects bytes from a stream and cuts them into messages.
class FrameReader {
  public:
    enum class Status { NeedMore, Ready, TooLarge, Malformed };

    explicit FrameReader(qint64 maxFrame = DefaultMaxFrame) : maxFrame_(maxFrame) {}

    void append(const QByteArray &bytes) { buffer_.append(bytes); }
    // Ready: *message holds the next message. TooLarge and Malformed leave the
    // stream unusable: the caller answers with an error and drops the link.
    Status next(QCborMap *message, QString *error);
    Status next(Incoming *message, QString *error);
    qint64 buffered() const { return buffer_.size(); }

  private:
    Status nextBody(QByteArray *body, QString *error);

    qint64 maxFrame_;
    QByteArray buffer_;
    qsizetype start_ = 0;
};

} // namespace wire
