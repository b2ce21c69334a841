#pragma once
// The messages of the wire, as CBOR maps. docs/protocol.md is their reference.

#include <QCborMap>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace wire {

// A cell or a parameter: text, or null (an empty optional).
using Cell = std::optional<QString>;
using Row = QList<Cell>;

struct HelloRequest {
    QString guid; // chooses the server object; the name serves only when it is empty
    QString name;
};

struct HelloAnswer {
    QString server;
    QString dialect; // "sqlite" or "postgresql"
};

struct QueryRequest {
    QString provider;
    QString sql;
    QList<Cell> params;
};

struct QueryResult {
    QStringList columns;
    QList<Row> rows;
};

QCborMap toCbor(const HelloRequest &m);
QCborMap toCbor(const HelloAnswer &m);
QCborMap toCbor(const QueryRequest &m);
QCborMap toCbor(const QueryResult &m);
QCborMap pingRequest();
QCborMap pongAnswer();
QCborMap errorAnswer(const QString &message);

// UTF-8 as text with every character kept: QString::fromUtf8 drops a leading
// U+FEFF, taking it for a byte order mark.
QString textFromUtf8(QByteArrayView utf8);

// A query in the station's own shape read straight from its CBOR bytes: a
// map of exactly "type" ("query"), "provider", "sql" and "params" (texts and
// nulls), every length given, valid UTF-8, nothing after it. False for any
// other message, which fromCbor() reads from the tree with its own errors.
bool readStationQuery(QByteArrayView body, QueryRequest *out);

// The "type" field of any message, empty when it has none.
QString messageType(const QCborMap &m);

// Each parser returns false and fills *error when the map is not of that shape.
bool fromCbor(const QCborMap &m, HelloRequest *out, QString *error);
bool fromCbor(const QCborMap &m, HelloAnswer *out, QString *error);
bool fromCbor(const QCborMap &m, QueryRequest *out, QString *error);
bool fromCbor(const QCborMap &m, QueryResult *out, QString *error);
// The text of an "error" message.
QString errorText(const QCborMap &m);

namespace type {
inline const QString Hello = QStringLiteral("hello");
inline const QString Query = QStringLiteral("query");
inline const QString Result = QStringLiteral("result");
inline const QString Ping = QStringLiteral("ping");
inline const QString Pong = QStringLiteral("pong");
inline const QString Error = QStringLiteral("error");
} // namespace type

} // namespace wire
