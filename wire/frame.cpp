#include "wire/frame.h"

#include <QCborValue>
#include <QtEndian>

#include <algorithm>

namespace wire {

QByteArray encodeFrame(const QCborMap &message) {
    const QByteArray body = message.toCborValue().toCbor();
    // A truncated length would cut the stream in the wrong place.
    if (body.size() > MaxFrameBody)
        return {};
    QByteArray frame(HeaderSize, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(body.size()), frame.data());
    frame.append(body);
    return frame;
}

namespace {

// A CBOR head: the major type, then the length or count in as few bytes as hold it.
void appendHead(QByteArray &out, quint8 major, quint64 n) {
    const auto type = char(major << 5);
    if (n < 24) {
        out.append(char(type | char(n)));
        return;
    }
    const int bytes = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFFu ? 4 : 8;
    out.append(char(type | char(bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.append(char((n >> shift) & 0xFF));
}

void appendText(QByteArray &out, QStringView text) {
    // Most cells are ASCII: their bytes go straight in, with no converted copy.
    if (std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; })) {
        appendHead(out, 3, quint64(text.size()));
        const qsizetype at = out.size();
        out.resize(at + text.size());
        std::transform(text.begin(), text.end(), out.data() + at,
                       [](QChar c) { return char(c.unicode()); });
        return;
    }
    const QByteArray utf8 = text.toUtf8();
    appendHead(out, 3, quint64(utf8.size()));
    out.append(utf8);
}

} // namespace

// Written by hand: through QCborValue, or QCborStreamWriter's device, every
// cell is copied and converted again, a quarter of the server's work per
// lookup.
QByteArray encodeFrame(const QueryResult &result) {
    constexpr quint8 Array = 4, Map = 5;
    QByteArray frame(HeaderSize, Qt::Uninitialized);
    appendHead(frame, Map, 3);
    appendText(frame, u"type");
    appendText(frame, type::Result);
    appendText(frame, u"columns");
    appendHead(frame, Array, quint64(result.columns.size()));
    for (const QString &column : result.columns)
        appendText(frame, column);
    appendText(frame, u"rows");
    appendHead(frame, Array, quint64(result.rows.size()));
    for (const Row &row : result.rows) {
        appendHead(frame, Array, quint64(row.size()));
        for (const Cell &cell : row) {
            if (cell)
                appendText(frame, *cell);
            else
                frame.append(char(0xF6)); // null
        }
    }
    const qint64 body = frame.size() - HeaderSize;
    if (body > MaxFrameBody)
        return {};
    qToBigEndian<quint32>(quint32(body), frame.data());
    return frame;
}

FrameReader::Status FrameReader::nextBody(QByteArray *body, QString *error) {
    const qsizetype available = buffer_.size() - start_;
    if (available < HeaderSize)
        return Status::NeedMore;
    const quint32 length = qFromBigEndian<quint32>(buffer_.constData() + start_);
    // Checked before anything is allocated for the body.
    if (qint64(length) > maxFrame_) {
        *error = QStringLiteral("Frame of %1 bytes exceeds the limit of %2 bytes")
                     .arg(length)
                     .arg(maxFrame_);
        return Status::TooLarge;
    }
    if (available - HeaderSize < qsizetype(length))
        return Status::NeedMore;

    *body = buffer_.mid(start_ + HeaderSize, length);
    start_ += HeaderSize + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 64 * 1024) {
        buffer_.remove(0, start_);
        start_ = 0;
    }
    return Status::Ready;
}

namespace {

// The body as a CBOR tree: it must be exactly one map.
FrameReader::Status mapOf(const QByteArray &body, QCborMap *message, QString *error) {
    QCborParserError parseError;
    const QCborValue value = QCborValue::fromCbor(body, &parseError);
    if (parseError.error != QCborError::NoError) {
        *error = QStringLiteral("Malformed message: %1").arg(parseError.errorString());
        return FrameReader::Status::Malformed;
    }
    if (parseError.offset != body.size()) {
        *error = QStringLiteral("Malformed message: trailing bytes after the map");
        return FrameReader::Status::Malformed;
    }
    if (!value.isMap()) {
        *error = QStringLiteral("Malformed message: not a map");
        return FrameReader::Status::Malformed;
    }
    *message = value.toMap();
    return FrameReader::Status::Ready;
}

} // namespace

FrameReader::Status FrameReader::next(QCborMap *message, QString *error) {
    QByteArray body;
    const Status status = nextBody(&body, error);
    return status == Status::Ready ? mapOf(body, message, error) : status;
}

FrameReader::Status FrameReader::next(Incoming *message, QString *error) {
    QByteArray body;
    const Status status = nextBody(&body, error);
    if (status != Status::Ready)
        return status;
    message->map = {};
    message->query.emplace();
    if (readStationQuery(body, &*message->query))
        return Status::Ready;
    // Any other message, well-formed or not, goes through the tree.
    message->query.reset();
    return mapOf(body, &message->map, error);
}

} // namespace wire
