#include "tests/support/wire_client.h"

#include "db/fail.h"

#include <memory>
#include <vector>

namespace {

constexpr int ConnectTimeoutMs = 10000;
// Sending only waits while the server does not read; its answers may take
// long on a loaded machine.
constexpr int SendTimeoutMs = 60000;
constexpr int RoundTripTimeoutMs = 300000;

} // namespace

WireClient::WireClient(quint16 port, const QHostAddress &from) {
    link_.connectTo(fixture::Loopback, port, QDeadlineTimer(ConnectTimeoutMs), from);
}

void WireClient::sendRaw(const QByteArray &bytes) {
    link_.send(bytes, QDeadlineTimer(SendTimeoutMs));
}

QCborMap WireClient::receive(int timeoutMs) {
    if (const std::optional<QCborMap> message = link_.receive(QDeadlineTimer(timeoutMs)))
        return *message;
    if (link_.failure().kind == wire::ClientFailure::Kind::BadFrame)
        qWarning("not a frame of the wire: %s", qPrintable(link_.failure().text));
    return {};
}

void WireClient::open(quint16 port) {
    if (!link_.connectTo(fixture::Loopback, port, QDeadlineTimer(ConnectTimeoutMs)))
        failed(QStringLiteral("connect"));
    link_.socket().setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QDeadlineTimer deadline(RoundTripTimeoutMs);
    std::optional<wire::HelloAnswer> hello;
    if (link_.send(wire::encodeFrame(
                       wire::toCbor(wire::HelloRequest{fixture::ServerGuid, fixture::ServerName})),
                   deadline))
        hello = link_.receiveAnswer<wire::HelloAnswer>(deadline);
    if (!hello)
        failed(QStringLiteral("hello"));
    dialect_ = hello->dialect;
}

QCborMap WireClient::roundTrip(const QByteArray &frame) {
    const QDeadlineTimer deadline(RoundTripTimeoutMs);
    std::optional<QCborMap> answer;
    if (link_.send(frame, deadline))
        answer = link_.receive(deadline);
    if (!answer)
        failed(QStringLiteral("round trip"));
    if (wire::messageType(*answer) == wire::type::Error)
        fail(QStringLiteral("error answer: ") + wire::errorText(*answer));
    return *answer;
}

void WireClient::failed(const QString &what) const {
    const wire::ClientFailure &failure = link_.failure();
    fail(QStringLiteral("%1: %2 (%3)").arg(what, failure.text, failure.call));
}

QByteArray pingFrame() {
    return wire::encodeFrame(wire::pingRequest());
}

QByteArray lookupFrame(const QString &sql, const QString &serial) {
    return wire::encodeFrame(
        wire::toCbor(wire::QueryRequest{fixture::ProviderName, sql, {serial}}));
}

qsizetype resultRows(const QCborMap &answer) {
    wire::QueryResult result;
    QString error;
    if (!wire::fromCbor(answer, &result, &error))
        fail(QStringLiteral("result: ") + error);
    return result.rows.size();
}

bool isError(const QCborMap &answer) {
    return wire::messageType(answer) == wire::type::Error;
}

QString describe(const QCborMap &answer) {
    return answer.toCborValue().toDiagnosticNotation();
}

QStringList rowLines(const QCborMap &answer) {
    wire::QueryResult result;
    QString error;
    if (!wire::fromCbor(answer, &result, &error))
        return {QStringLiteral("not a result: ") + error + QLatin1Char(' ') +
                wire::errorText(answer)};
    QStringList lines;
    for (const wire::Row &row : result.rows) {
        QStringList cells;
        for (const wire::Cell &c : row)
            cells << (c ? QStringLiteral("'%1'").arg(*c) : QStringLiteral("NULL"));
        lines << cells.join(QLatin1Char('|'));
    }
    return lines;
}

QStringList columnsOf(const QCborMap &answer) {
    wire::QueryResult result;
    QString error;
    wire::fromCbor(answer, &result, &error);
    return result.columns;
}

QList<QCborMap> answersOfMany(quint16 port, int count, const QString &sql, int timeoutMs) {
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<WireClient>(port));
        clients.back()->hello();
        clients.back()->send(wire::toCbor(wire::QueryRequest{fixture::ProviderName, sql, {}}));
    }
    QList<QCborMap> answers;
    for (auto &client : clients)
        answers << client->receive(timeoutMs);
    return answers;
}
