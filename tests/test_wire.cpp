// The frame format both peers rely on: lengths, limits and message shapes.
#include "wire/frame.h"
#include "wire/messages.h"

#include <QCborArray>
#include <QCborStreamWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtEndian>
#include <QtTest>

// Checks the frame format, a four-byte big-endian length followed by a CBOR map, and the messages
// inside it. Most tests build bytes with toCbor and encodeFrame or by hand, append them to a
// FrameReader, take messages out with next and turn them into structures with fromCbor. Where
// there are two ways to the same result, direct encoding or reading against the CBOR tree, both
// are run and must agree. One test reads its expected bytes from the protocol document.
class TestWire : public QObject {
    Q_OBJECT
  private slots:
    void framesSurviveArbitrarySplits();
    void oversizedLengthIsRefusedBeforeTheBodyArrives();
    void malformedBodies_data();
    void malformedBodies();
    void queryRoundTripKeepsNullDistinctFromEmpty();
    void resultFrameIsTheCborOfTheResult_data();
    void resultFrameIsTheCborOfTheResult();
    void textsKeepEveryCharacter_data();
    void textsKeepEveryCharacter();
    void wrongShapesAreRejected_data();
    void wrongShapesAreRejected();
    void documentedExamplesAreTheBytesSent();
    void stationQueriesAreReadAsTheTreeReadsThem_data();
    void stationQueriesAreReadAsTheTreeReadsThem();
};

void TestWire::framesSurviveArbitrarySplits() {
    QByteArray stream;
    for (int i = 0; i < 3; ++i)
        stream += wire::encodeFrame(wire::errorAnswer(QStringLiteral("message %1").arg(i)));

    // Byte by byte: every message comes out once, in order.
    wire::FrameReader reader;
    QStringList seen;
    for (char byte : stream) {
        reader.append(QByteArray(1, byte));
        QCborMap message;
        QString error;
        // A loop rather than a single call, since next hands out one message at a time. With a
        // partial frame the status is not Ready, and the bytes wait in the reader for the next
        // append.
        while (reader.next(&message, &error) == wire::FrameReader::Status::Ready)
            seen << wire::errorText(message);
    }
    QCOMPARE(seen, (QStringList{"message 0", "message 1", "message 2"}));
    // Nothing may be left over once the last frame has been taken out.
    QCOMPARE(reader.buffered(), 0);
}

void TestWire::oversizedLengthIsRefusedBeforeTheBodyArrives() {
    QByteArray header(4, Qt::Uninitialized);
    qToBigEndian<quint32>(0xFFFFFFFFu, header.data());
    // The limit is 1024 and the header announces 4294967295 bytes. Only the four header bytes are
    // appended, so the refusal has to come from the length alone and not from waiting for a body.
    wire::FrameReader reader(1024);
    reader.append(header);
    QCborMap message;
    QString error;
    QCOMPARE(reader.next(&message, &error), wire::FrameReader::Status::TooLarge);
    QVERIFY(error.contains(QLatin1String("exceeds")));
}

void TestWire::textsKeepEveryCharacter_data() {
    QTest::addColumn<QString>("text");
    // clang-format off
    QTest::newRow("a leading byte order mark") << QString(QChar(0xFEFF)) + QStringLiteral("MBPRB0001");
    // If the mark were dropped here, the text would become empty, which is a different value for a
    // lookup.
    QTest::newRow("a byte order mark alone") << QString(QChar(0xFEFF));
    QTest::newRow("two of them") << QString(2, QChar(0xFEFF)) + QStringLiteral("x");
    QTest::newRow("a leading zero-width space") << QString(QChar(0x200B)) + QStringLiteral("x");
    // The mark takes three bytes in UTF-8, so the text is 70003 bytes long and needs a four-byte
    // length in its CBOR head.
    QTest::newRow("a long text behind one") << QString(QChar(0xFEFF)) + QString(70000, QLatin1Char('a'));
    // clang-format on
}

// Texts are compared byte for byte (the station's lookup texts, serials):
// decoding must not drop what a UTF-8 decoder takes for a byte order mark.
void TestWire::textsKeepEveryCharacter() {
    QFETCH(QString, text);
    wire::FrameReader reader;
    // The same text goes in as provider, statement and parameter, so each place where a text is
    // decoded is covered.
    reader.append(
        wire::encodeFrame(wire::toCbor(wire::QueryRequest{text, text, {text, std::nullopt}})));
    QCborMap message;
    QString error;
    QCOMPARE(reader.next(&message, &error), wire::FrameReader::Status::Ready);
    wire::QueryRequest request;
    QVERIFY2(wire::fromCbor(message, &request, &error), qPrintable(error));
    QCOMPARE(request.provider, text);
    QCOMPARE(request.sql, text);
    QCOMPARE(request.params.value(0), wire::Cell(text));
}

void TestWire::malformedBodies_data() {
    QTest::addColumn<QByteArray>("body");
    // clang-format off
    QTest::newRow("not CBOR") << QByteArray("\xff\xff\xff", 3);
    // Well-formed CBOR can still be a malformed body: the top level has to be a map.
    QTest::newRow("an array, not a map") << QCborValue(QCborArray{1, 2}).toCbor();
    // The length prefix counts the extra byte, so the frame is complete but the map ends before
    // the body does.
    QTest::newRow("trailing bytes") << QCborValue(QCborMap{{"type", "ping"}}).toCbor() + "x";
    // The prefix is computed from the shortened body, so the reader has all the bytes it was
    // promised and must report an error instead of waiting for more.
    QTest::newRow("truncated map") << QCborValue(QCborMap{{"type", "ping"}}).toCbor().chopped(1);
    // clang-format on
}

void TestWire::malformedBodies() {
    QFETCH(QByteArray, body);
    QByteArray frame(4, Qt::Uninitialized);
    // The prefix states the true size of the body, which leaves the body itself as the only thing
    // that can be refused.
    qToBigEndian<quint32>(quint32(body.size()), frame.data());
    wire::FrameReader reader;
    reader.append(frame + body);
    QCborMap message;
    QString error;
    QCOMPARE(reader.next(&message, &error), wire::FrameReader::Status::Malformed);
    QVERIFY(!error.isEmpty());
}

void TestWire::resultFrameIsTheCborOfTheResult_data() {
    QTest::addColumn<QStringList>("columns");
    QTest::addColumn<QList<wire::Row>>("rows");
    auto text = [](qsizetype length) { return wire::Cell(QString(length, QLatin1Char('x'))); };
    QList<wire::Row> many;
    for (int i = 0; i < 300; ++i)
        many.append({QString::number(i)});
    // clang-format off
    QTest::newRow("no columns, no rows") << QStringList{} << QList<wire::Row>{};
    QTest::newRow("null and empty") << QStringList{"A", "B"}
        << QList<wire::Row>{{QString(""), std::nullopt}, {std::nullopt, QString("x")}};
    // CBOR text lengths count UTF-8 bytes, not QChars: the column name here has two characters but
    // takes four bytes. The emoji is a surrogate pair in the QString and one four-byte sequence on
    // the wire.
    QTest::newRow("beyond ASCII") << QStringList{"ÄÖ"}
        << QList<wire::Row>{{QString("\u00e9t\u00e9 \u65e5\u672c \U0001F600")}, {QString("\ufeffMB1")}};
    // A CBOR head holds lengths up to 23 in its first byte, then needs one more byte up to 255,
    // two up to 65535 and four beyond. The rows sit on both sides of each of these steps.
    QTest::newRow("lengths at each head size") << QStringList{"L"}
        << QList<wire::Row>{{text(23)}, {text(24)}, {text(255)}, {text(256)}, {text(65535)}, {text(65536)}};
    // The row count has a head of its own: 300 does not fit in one byte, so the array of rows
    // needs a two-byte count.
    QTest::newRow("300 rows") << QStringList{"N"} << many;
    // clang-format on
}

void TestWire::resultFrameIsTheCborOfTheResult() {
    QFETCH(QStringList, columns);
    QFETCH(QList<wire::Row>, rows);
    const wire::QueryResult result{columns, rows};
    // The two overloads must give identical bytes, one from the result itself and one from its
    // QCborMap, so a receiver cannot tell which was used.
    QCOMPARE(wire::encodeFrame(result), wire::encodeFrame(wire::toCbor(result)));
}

void TestWire::queryRoundTripKeepsNullDistinctFromEmpty() {
    wire::QueryResult result;
    result.columns = {"A", "B"};
    result.rows = {{QString(""), std::nullopt}, {QString("x"), QString("")}};
    wire::FrameReader reader;
    reader.append(wire::encodeFrame(wire::toCbor(result)));
    QCborMap message;
    QString error;
    QCOMPARE(reader.next(&message, &error), wire::FrameReader::Status::Ready);
    wire::QueryResult back;
    QVERIFY2(wire::fromCbor(message, &back, &error), qPrintable(error));
    QCOMPARE(back.columns, result.columns);
    QCOMPARE(back.rows, result.rows);
    // An empty text is a cell with a value and a null is a cell without one. Either turning into
    // the other would change the data.
    QVERIFY(back.rows[0][0].has_value());
    QVERIFY(!back.rows[0][1].has_value());

    // Parameters must keep the same distinction. This part passes the map straight to fromCbor,
    // without a frame.
    wire::QueryRequest request{"DspQryTemp1", "SELECT ?", {std::nullopt}};
    wire::QueryRequest parsed;
    QVERIFY(wire::fromCbor(wire::toCbor(request), &parsed, &error));
    QCOMPARE(parsed.params.size(), 1);
    QVERIFY(!parsed.params[0].has_value());
}

void TestWire::wrongShapesAreRejected_data() {
    QTest::addColumn<QCborMap>("message");
    // clang-format off
    QTest::newRow("query without sql") << QCborMap{{"type", "query"}, {"provider", "P"}};
    // A number is refused, not converted to text; parameters are texts or null.
    QTest::newRow("numeric parameter")
        << QCborMap{{"type", "query"}, {"provider", "P"}, {"sql", "S"}, {"params", QCborArray{1}}};
    // A params field of the wrong type is an error and is not taken for an empty list.
    QTest::newRow("params not an array")
        << QCborMap{{"type", "query"}, {"provider", "P"}, {"sql", "S"}, {"params", "x"}};
    QTest::newRow("other type") << QCborMap{{"type", "ping"}};
    // clang-format on
}

void TestWire::wrongShapesAreRejected() {
    QFETCH(QCborMap, message);
    wire::QueryRequest request;
    QString error;
    QVERIFY(!wire::fromCbor(message, &request, &error));
    QVERIFY(error.startsWith(QLatin1String("Malformed message")));
}

namespace {

// One frame of docs/protocol.md's "Example bytes": its hexadecimal bytes, the
// CBOR diagnostic notation below them and the size its heading states.
struct DocumentedFrame {
    // Includes the four-byte length prefix, since it is compared with the output of encodeFrame.
    QByteArray bytes;
    QString notation;
    // Stays -1 until a heading states a size, so an example without one fails the size comparison.
    int statedSize = -1;
};

QList<DocumentedFrame> documentedFrames(const QString &path) {
    QFile file(path);
    // An unreadable document gives no frames. The test's loop then does nothing, and its final
    // comparison of the type names fails.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    // Keeps the text after the section's heading up to the next second-level heading, or to the
    // end of the document if there is none.
    const QStringList lines = text.section(QStringLiteral("## Example bytes"), 1)
                                  .section(QStringLiteral("\n## "), 0, 0)
                                  .split(QLatin1Char('\n'));
    // A line ending in " (20 bytes):" or " (20 bytes each):" gives 20; the size and the colon must
    // close the line.
    static const QRegularExpression sizeLine(QStringLiteral(" \\((\\d+) bytes( each)?\\):$"));
    QList<DocumentedFrame> frames;
    DocumentedFrame frame;
    bool inBlock = false;
    for (const QString &line : lines) {
        // Opening and closing fences look alike, so each one flips the state; a language name
        // after the backticks does no harm.
        if (line.startsWith(QLatin1String("```"))) {
            inBlock = !inBlock;
        } else if (!inBlock) {
            if (const auto match = sizeLine.match(line); match.hasMatch())
                frame.statedSize = match.captured(1).toInt();
        } else if (line.startsWith(QLatin1Char('{'))) {
            // The notation line ends a frame, so it has to follow the hexadecimal lines and fit on
            // one line.
            frame.notation = line;
            frames << frame;
            // Only the bytes start afresh. The stated size stays, which lets one "bytes each"
            // heading serve several frames.
            frame.bytes.clear();
        } else {
            // fromHex skips characters that are not hexadecimal digits, so blanks between the
            // pairs are harmless, but a remark on such a line would add bytes through its letters
            // a to f. Longer frames may run over several lines.
            frame.bytes += QByteArray::fromHex(line.toLatin1());
        }
    }
    return frames;
}

// The message the code builds for what the notation says, through the same
// functions the peers send with.
QCborMap messageFor(const QJsonObject &m) {
    const QString type = m.value(QLatin1String("type")).toString();
    const auto text = [&](const char *key) { return m.value(QLatin1String(key)).toString(); };
    const auto cells = [](const QJsonArray &array) {
        wire::Row row;
        // A JSON null becomes a cell without a value, and an empty JSON string stays a cell with
        // one.
        for (const QJsonValue &value : array)
            row << (value.isNull() ? wire::Cell() : wire::Cell(value.toString()));
        return row;
    };
    // The hello request and its answer share one type, and only the request has a guid. This check
    // must come before the plain one below, which would otherwise take both.
    if (type == wire::type::Hello && m.contains(QLatin1String("guid")))
        return wire::toCbor(wire::HelloRequest{text("guid"), text("name")});
    if (type == wire::type::Hello)
        return wire::toCbor(wire::HelloAnswer{text("server"), text("dialect")});
    if (type == wire::type::Query)
        return wire::toCbor(wire::QueryRequest{text("provider"), text("sql"),
                                               cells(m.value(QLatin1String("params")).toArray())});
    if (type == wire::type::Result) {
        wire::QueryResult result;
        for (const QJsonValue &column : m.value(QLatin1String("columns")).toArray())
            result.columns << column.toString();
        for (const QJsonValue &row : m.value(QLatin1String("rows")).toArray())
            result.rows << cells(row.toArray());
        return wire::toCbor(result);
    }
    if (type == wire::type::Error)
        return wire::errorAnswer(text("message"));
    if (type == wire::type::Ping)
        return wire::pingRequest();
    // Any type not matched above ends up here, so a type newly added to the document needs its own
    // branch or its bytes will be compared with a pong.
    return wire::pongAnswer();
}

} // namespace

// The document is what another team writes a peer from: its bytes must be the
// code's, and its notation must read as its bytes.
void TestWire::documentedExamplesAreTheBytesSent() {
    const QList<DocumentedFrame> frames =
        documentedFrames(qEnvironmentVariable("TESSEL_SOURCE_DIR") + "/docs/protocol.md");
    QStringList types;
    for (const DocumentedFrame &frame : frames) {
        const QByteArray what = frame.notation.toUtf8();
        QJsonParseError jsonError;
        // The notation is parsed as JSON, which works as long as the examples use only what the
        // two share, such as maps, arrays, texts and null.
        const QJsonObject notation = QJsonDocument::fromJson(what, &jsonError).object();
        QVERIFY2(jsonError.error == QJsonParseError::NoError, what.constData());
        types << notation.value(QLatin1String("type")).toString();

        // Checks the document against itself first: the size in the heading must match the bytes
        // printed below it.
        QCOMPARE(frame.bytes.size(), frame.statedSize);
        // Compared as spaced hexadecimal text, so that a mismatch can be set beside the document's
        // lines.
        QCOMPARE(wire::encodeFrame(messageFor(notation)).toHex(' '), frame.bytes.toHex(' '));
        wire::FrameReader reader;
        reader.append(frame.bytes);
        QCborMap decoded;
        QString error;
        QCOMPARE(reader.next(&decoded, &error), wire::FrameReader::Status::Ready);
        // The other direction: the documented bytes, decoded by the reader, must say what the
        // notation says.
        QCOMPARE(decoded.toJsonObject(), notation);
    }
    // Fixes the number and order of the examples, so an example lost from the document, or skipped
    // by the parsing, is noticed.
    QCOMPARE(types, (QStringList{"hello", "hello", "query", "result", "error", "ping", "pong"}));
}

namespace {

// A query map written field by field, for shapes QCborMap does not make.
QByteArray writtenQuery(const std::function<void(QCborStreamWriter &)> &fields, qint64 count) {
    QByteArray body;
    QCborStreamWriter writer(&body);
    // A negative count starts a map of unknown length, closed by a break byte. Otherwise the count
    // is written into the head at once, so the callback must append exactly that many pairs of key
    // and value.
    count < 0 ? writer.startMap() : writer.startMap(quint64(count));
    fields(writer);
    writer.endMap();
    return body;
}

QByteArray bodyOf(const wire::QueryRequest &request) {
    // This is the body alone; the test adds the length prefix itself.
    return wire::toCbor(request).toCborValue().toCbor();
}

} // namespace

void TestWire::stationQueriesAreReadAsTheTreeReadsThem_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("straight"); // read without the tree
    const QString bom(QChar(0xFEFF));
    // Writes the first two pairs only. Each caller adds the others, and the count it passes has to
    // include these two.
    auto fields = [](QCborStreamWriter &w) {
        w.append(QLatin1String("type")), w.append(QLatin1String("query"));
        w.append(QLatin1String("provider")), w.append(QLatin1String("P"));
    };
    // clang-format off
    QTest::newRow("the station's lookup") << bodyOf({"DspQryTemp1", "SELECT a FROM t WHERE b = ?", {QString("MB1")}}) << true;
    QTest::newRow("byte order marks kept") << bodyOf({bom + "P", bom + "SELECT 1", {bom + "MB1", bom}}) << true;
    QTest::newRow("empty texts, a null, no params") << bodyOf({"", "", {QString(""), std::nullopt}}) << true;
    QTest::newRow("beyond ASCII, long") << bodyOf({"P", QString(70000, QChar(0x65e5)), {QString("\u00e9t\u00e9 \U0001F600")}}) << true;
    // The straight reading must not depend on the order in which a peer writes the four fields.
    QTest::newRow("fields in another order") << writtenQuery([](QCborStreamWriter &w) {
        w.append(QLatin1String("params")), w.startArray(0), w.endArray();
        w.append(QLatin1String("sql")), w.append(QLatin1String("S"));
        w.append(QLatin1String("provider")), w.append(QLatin1String("P"));
        w.append(QLatin1String("type")), w.append(QLatin1String("query"));
    }, 4) << true;
    // All four fields are present and right, yet a fifth one is enough to send the body through
    // the tree.
    QTest::newRow("an extra field") << QCborValue(QCborMap{{"type", "query"}, {"provider", "P"}, {"sql", "S"}, {"params", QCborArray{}}, {"x", 1}}).toCbor() << false;
    QTest::newRow("no params") << QCborValue(QCborMap{{"type", "query"}, {"provider", "P"}, {"sql", "S"}}).toCbor() << false;
    // The count of 4 is correct, so counting fields does not reveal the problem: provider appears
    // twice and params is absent.
    QTest::newRow("a field twice") << writtenQuery([&](QCborStreamWriter &w) {
        fields(w);
        w.append(QLatin1String("provider")), w.append(QLatin1String("Q"));
        w.append(QLatin1String("sql")), w.append(QLatin1String("S"));
    }, 4) << false;
    // The same four fields as a plain query, but the head gives no count, and such a map is left
    // to the tree.
    QTest::newRow("a map of unknown length") << writtenQuery([&](QCborStreamWriter &w) {
        fields(w);
        w.append(QLatin1String("sql")), w.append(QLatin1String("S"));
        w.append(QLatin1String("params")), w.startArray(0), w.endArray();
    }, -1) << false;
    QTest::newRow("a numeric parameter") << QCborValue(QCborMap{{"type", "query"}, {"provider", "P"}, {"sql", "S"}, {"params", QCborArray{1}}}).toCbor() << false;
    QTest::newRow("another type") << QCborValue(QCborMap{{"type", "ping"}}).toCbor() << false;
    // The type must match exactly, although marks inside the other texts are kept and accepted.
    QTest::newRow("type with a byte order mark") << QCborValue(QCborMap{{"type", bom + "query"}, {"provider", "P"}, {"sql", "S"}, {"params", QCborArray{}}}).toCbor() << false;
    QByteArray invalid = bodyOf({"P", "SELECT 'x'", {}});
    // Overwrites the x between the quotes with 0xFF, a byte that never occurs in UTF-8. The size
    // stays the same, so the CBOR heads remain right and only the text is invalid.
    invalid[invalid.indexOf("'x'") + 1] = char(0xFF);
    QTest::newRow("invalid UTF-8") << invalid << false;
    QByteArray cutShort = bodyOf({"P", "S", {QString("SN0000")}});
    // 0xC7 begins a two-byte character whose second byte is missing. Both strings are six bytes
    // long, so the text's head still fits, and the check must stop at the text's end instead of
    // borrowing the byte that follows.
    cutShort.replace(QByteArray("SN0000"), QByteArray("SN000\xC7"));
    QTest::newRow("a character cut short at a text's end") << cutShort << false;
    QTest::newRow("trailing bytes") << bodyOf({"P", "S", {}}) + "x" << false;
    QByteArray overlong = bodyOf({"P", "S", {}});
    // Replaces the one-byte head of "S" (0x61) with a four-byte length of 0x7FFFFFFF, so the text
    // claims 2147483647 bytes while only a few follow. The length has to be held against what is
    // left of the body.
    overlong.replace(QByteArray("\x63sql\x61S"), QByteArray("\x63sql\x7a\x7f\xff\xff\xffS"));
    QTest::newRow("a text longer than the body") << overlong << false;
    // clang-format on
}

// A query read straight from its bytes is exactly what the tree reads; any
// other body goes through the tree, with its answer or error as before.
void TestWire::stationQueriesAreReadAsTheTreeReadsThem() {
    QFETCH(QByteArray, body);
    QFETCH(bool, straight);
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(body.size()), frame.data());
    // Two separate readers get the same bytes, because next takes the frame out of its reader.
    wire::FrameReader treeReader, reader;
    treeReader.append(frame + body);
    reader.append(frame + body);
    QCborMap tree;
    wire::Incoming incoming;
    QString treeError, error;
    const auto treeStatus = treeReader.next(&tree, &treeError);
    // Failures count as well: for a broken body both ways must give the same status and the same
    // error text.
    QCOMPARE(reader.next(&incoming, &error), treeStatus);
    QCOMPARE(error, treeError);
    QCOMPARE(incoming.query.has_value(), straight);
    if (!straight) {
        // A body not read straight must arrive as the very map the tree reader gives, and there is
        // no query left to compare.
        QCOMPARE(incoming.map, tree);
        return;
    }
    wire::QueryRequest expected;
    // The expected query comes from the tree and not from the table, so the row only says which
    // path is taken and the tree decides what is correct.
    QVERIFY2(wire::fromCbor(tree, &expected, &error), qPrintable(error));
    QCOMPARE(incoming.query->provider, expected.provider);
    QCOMPARE(incoming.query->sql, expected.sql);
    QCOMPARE(incoming.query->params, expected.params);
}

QTEST_GUILESS_MAIN(TestWire)
#include "test_wire.moc"
