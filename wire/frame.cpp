#include "wire/frame.h"

#include <QCborValue>
#include <QtEndian>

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

FrameReader::Status FrameReader::next(QCborMap *message, QString *error) {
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

    const QByteArray body = buffer_.mid(start_ + HeaderSize, length);
    start_ += HeaderSize + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 64 * 1024) {
        buffer_.remove(0, start_);
        start_ = 0;
    }

    QCborParserError parseError;
    const QCborValue value = QCborValue::fromCbor(body, &parseError);
    if (parseError.error != QCborError::NoError) {
        *error = QStringLiteral("Malformed message: %1").arg(parseError.errorString());
        return Status::Malformed;
    }
    if (parseError.offset != body.size()) {
        *error = QStringLiteral("Malformed message: trailing bytes after the map");
        return Status::Malformed;
    }
    if (!value.isMap()) {
        *error = QStringLiteral("Malformed message: not a map");
        return Status::Malformed;
    }
    *message = value.toMap();
    return Status::Ready;
}

} // namespace wire
