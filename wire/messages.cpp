/*
 * Translates the wire's messages between C++ structs and CBOR maps, and reads one common query
 * shape directly from its bytes. The toCbor side builds maps whose fields the fromCbor side looks
 * up by name, checking the message type first and then each field. Parsers fill their output as
 * they go, so after a false return it may hold a partial message. Text taken out of a map for a
 * struct goes through one helper that keeps a leading U+FEFF. The functions share no mutable
 * state; everything passes through their arguments.
 */
#include "wire/messages.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QStringDecoder>

namespace wire {

namespace {

// QCborValue::toString() drops a leading U+FEFF, as UTF-8 decoders do for a
// byte order mark. A text on the wire is compared byte for byte, so it is kept.
QString textOf(const QCborValue &v) {
    // The text's own bytes follow its head: 1 byte, or 1 and a length of 1, 2, 4 or 8.
    const QByteArray encoded = v.toCbor();
    // The low five bits of the first byte hold the length itself below 24, or say how many length
    // bytes follow. A 5-byte text starts with 0x65, so its head is 1 byte; a 300-byte text starts
    // with 0x79, giving 25 and a head of 1 + (1 << 1) = 3.
    const int extra = encoded.isEmpty() ? 0 : quint8(encoded.at(0)) & 0x1f;
    const qsizetype head = extra < 24 ? 1 : 1 + (qsizetype(1) << (extra - 24));
    if (encoded.mid(head, 3) != "\xEF\xBB\xBF")
        return v.toString();
    return textFromUtf8(QByteArrayView(encoded.constData() + head, encoded.size() - head));
}

QCborValue cellToCbor(const Cell &c) {
    // Null and empty text stay distinct: an empty optional becomes CBOR null, while an empty
    // string becomes a text of length zero.
    return c ? QCborValue(*c) : QCborValue(nullptr);
}

bool cellFromCbor(const QCborValue &v, Cell *out) {
    if (v.isNull()) {
        out->reset();
        return true;
    }
    if (!v.isString())
        return false;
    *out = textOf(v);
    return true;
}

bool textField(const QCborMap &m, const char *key, QString *out, QString *error,
               bool required = true) {
    const QCborValue v = m.value(QLatin1String(key));
    // A missing key reads as undefined, and only that is excused for an optional field. One that
    // is present with another type, null included, still fails.
    if (v.isUndefined() && !required) {
        out->clear();
        return true;
    }
    if (!v.isString()) {
        *error = QStringLiteral("Malformed message: field '%1' must be text").arg(key);
        return false;
    }
    *out = textOf(v);
    return true;
}

// A map with no text "type" gives an empty string from messageType(), so it fails here just like a
// wrong type.
bool hasType(const QCborMap &m, const QString &t, QString *error) {
    if (messageType(m) == t)
        return true;
    *error = QStringLiteral("Malformed message: expected a '%1' message").arg(t);
    return false;
}

} // namespace

QString textFromUtf8(QByteArrayView utf8) {
    if (!utf8.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(utf8);
    // ConvertInitialBom makes the decoder pass the mark through as a character instead of
    // swallowing it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(utf8);
}

namespace {

// A text of known length, its characters all kept (a leading U+FEFF too);
// false unless it is one, valid UTF-8, and no longer than the body it is in
// (checked before anything is allocated for it).
bool readText(QCborStreamReader &reader, qsizetype bodySize, QString *out) {
    // Chunked texts are refused because the buffer below is sized once, from the declared length.
    if (!reader.isString() || !reader.isLengthKnown())
        return false;
    const quint64 length = reader.length();
    if (length > quint64(bodySize))
        return false;
    QByteArray utf8(qsizetype(length), Qt::Uninitialized);
    qsizetype at = 0;
    // The loop must run until EndOfString even once the buffer is full: that status is what moves
    // the reader on to the next element.
    for (;;) {
        const auto chunk = reader.readStringChunk(utf8.data() + at, utf8.size() - at);
        if (chunk.status == QCborStreamReader::EndOfString)
            break;
        if (chunk.status != QCborStreamReader::Ok)
            return false;
        at += chunk.data;
    }
    if (at != utf8.size())
        return false;
    // Stateless: a sequence cut short at the end is an error too, not held back.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom |
                                                     QStringDecoder::Flag::Stateless);
    *out = decoder(utf8);
    // Invalid bytes decode to replacement characters rather than stopping, so the error flag is
    // the only sign of them. By now *out has been overwritten either way.
    return !decoder.hasError();
}

} // namespace

// Pulls the fields in whatever order they come and gives up at the first mismatch. On false, *out
// may be half filled, so FrameReader::next() discards it before trying the tree.
bool readStationQuery(QByteArrayView body, QueryRequest *out) {
    QCborStreamReader reader(body.data(), body.size());
    if (!reader.isMap() || !reader.isLengthKnown() || reader.length() != 4 ||
        !reader.enterContainer())
        return false;
    // One bit per field, so that a single integer records which have been read.
    enum Field { Type = 1, Provider = 2, Sql = 4, Params = 8 };
    int seen = 0;
    QString key, type;
    while (reader.hasNext()) {
        if (!readText(reader, body.size(), &key))
            return false;
        // An unknown key, or "params" that is not an array of plausible length, matches no branch
        // and leaves ok false, which rejects the message.
        int field = 0;
        bool ok = false;
        if (key == u"type") {
            field = Type;
            ok = readText(reader, body.size(), &type) && type == type::Query;
        } else if (key == u"provider") {
            field = Provider;
            ok = readText(reader, body.size(), &out->provider);
        } else if (key == u"sql") {
            field = Sql;
            ok = readText(reader, body.size(), &out->sql);
        } else if (key == u"params" && reader.isArray() && reader.isLengthKnown() &&
                   reader.length() <= quint64(body.size())) {
            field = Params;
            // Each element takes at least one byte, so a count above the body size cannot be
            // genuine; the condition above rules it out before this reservation.
            out->params.clear();
            out->params.reserve(qsizetype(reader.length()));
            ok = reader.enterContainer();
            while (ok && reader.hasNext()) {
                if (reader.isNull()) {
                    out->params.append(std::nullopt);
                    // A null has to be stepped over explicitly, whereas readText() already leaves
                    // the reader past the text it read.
                    ok = reader.next();
                } else {
                    QString text;
                    ok = readText(reader, body.size(), &text);
                    out->params.append(std::move(text));
                }
            }
            ok = ok && reader.leaveContainer();
        }
        // Catches a repeated key: after "type" and "sql", seen is 5, and a second "sql" gives 5 &
        // 4, which is not zero.
        if (!ok || (seen & field))
            return false;
        seen |= field;
    }
    // The reader has to leave the map before its offset can be compared with the body size; a
    // smaller offset means bytes follow the map.
    return seen == (Type | Provider | Sql | Params) && reader.leaveContainer() &&
           reader.lastError() == QCborError::NoError && reader.currentOffset() == body.size();
}

QString messageType(const QCborMap &m) {
    const QCborValue v = m.value(QLatin1String("type"));
    return v.isString() ? textOf(v) : QString();
}

QCborMap toCbor(const HelloRequest &m) {
    return QCborMap{{QStringLiteral("type"), type::Hello},
                    {QStringLiteral("guid"), m.guid},
                    {QStringLiteral("name"), m.name}};
}

QCborMap toCbor(const HelloAnswer &m) {
    return QCborMap{{QStringLiteral("type"), type::Hello},
                    {QStringLiteral("server"), m.server},
                    {QStringLiteral("dialect"), m.dialect}};
}

QCborMap toCbor(const QueryRequest &m) {
    QCborArray params;
    for (const Cell &p : m.params)
        params.append(cellToCbor(p));
    return QCborMap{{QStringLiteral("type"), type::Query},
                    {QStringLiteral("provider"), m.provider},
                    {QStringLiteral("sql"), m.sql},
                    {QStringLiteral("params"), params}};
}

// encodeFrame(const QueryResult &) writes this same map by hand, so a change to the keys or their
// order here must be made there too.
QCborMap toCbor(const QueryResult &m) {
    QCborArray columns;
    for (const QString &c : m.columns)
        columns.append(c);
    QCborArray rows;
    for (const Row &r : m.rows) {
        QCborArray row;
        for (const Cell &c : r)
            row.append(cellToCbor(c));
        rows.append(row);
    }
    return QCborMap{{QStringLiteral("type"), type::Result},
                    {QStringLiteral("columns"), columns},
                    {QStringLiteral("rows"), rows}};
}

QCborMap pingRequest() {
    return QCborMap{{QStringLiteral("type"), type::Ping}};
}
QCborMap pongAnswer() {
    return QCborMap{{QStringLiteral("type"), type::Pong}};
}

QCborMap errorAnswer(const QString &message) {
    return QCborMap{{QStringLiteral("type"), type::Error}, {QStringLiteral("message"), message}};
}

// The message type is not checked, and a missing or non-text "message" gives an empty string.
QString errorText(const QCborMap &m) {
    return m.value(QLatin1String("message")).toString();
}

// Both fields are optional, so a bare "hello" parses with both empty. The answer below shares the
// same type but requires its fields, so the caller must know which of the two it expects.
bool fromCbor(const QCborMap &m, HelloRequest *out, QString *error) {
    return hasType(m, type::Hello, error) && textField(m, "guid", &out->guid, error, false) &&
           textField(m, "name", &out->name, error, false);
}

bool fromCbor(const QCborMap &m, HelloAnswer *out, QString *error) {
    return hasType(m, type::Hello, error) && textField(m, "server", &out->server, error) &&
           textField(m, "dialect", &out->dialect, error);
}

bool fromCbor(const QCborMap &m, QueryRequest *out, QString *error) {
    if (!hasType(m, type::Query, error) || !textField(m, "provider", &out->provider, error) ||
        !textField(m, "sql", &out->sql, error))
        return false;
    const QCborValue params = m.value(QLatin1String("params"));
    // Cleared before the absence check, so a reused struct keeps no old parameters. Here a missing
    // "params" means none, while readStationQuery() insists on the field.
    out->params.clear();
    if (params.isUndefined())
        return true;
    if (!params.isArray()) {
        *error = QStringLiteral("Malformed message: field 'params' must be an array");
        return false;
    }
    for (const QCborValue &p : params.toArray()) {
        Cell c;
        if (!cellFromCbor(p, &c)) {
            *error = QStringLiteral("Malformed message: a parameter must be text or null");
            return false;
        }
        out->params.append(c);
    }
    return true;
}

bool fromCbor(const QCborMap &m, QueryResult *out, QString *error) {
    if (!hasType(m, type::Result, error))
        return false;
    const QCborValue columns = m.value(QLatin1String("columns"));
    const QCborValue rows = m.value(QLatin1String("rows"));
    if (!columns.isArray() || !rows.isArray()) {
        *error = QStringLiteral("Malformed message: a result needs 'columns' and 'rows' arrays");
        return false;
    }
    out->columns.clear();
    out->rows.clear();
    // Columns are read before rows because their count is the width each row is checked against:
    // with 3 columns, a row of 2 cells fails the whole parse.
    for (const QCborValue &c : columns.toArray()) {
        if (!c.isString()) {
            *error = QStringLiteral("Malformed message: a column name must be text");
            return false;
        }
        out->columns.append(textOf(c));
    }
    const QCborArray rowArray = rows.toArray();
    out->rows.reserve(rowArray.size());
    for (const QCborValue &r : rowArray) {
        if (!r.isArray() || r.toArray().size() != out->columns.size()) {
            *error = QStringLiteral("Malformed message: a row must have one cell per column");
            return false;
        }
        Row row;
        row.reserve(out->columns.size());
        for (const QCborValue &c : r.toArray()) {
            Cell cell;
            if (!cellFromCbor(c, &cell)) {
                *error = QStringLiteral("Malformed message: a cell must be text or null");
                return false;
            }
            row.append(cell);
        }
        out->rows.append(row);
    }
    return true;
}

} // namespace wire
