#include "dblink/remote_query.h"

#include "dblink/socket_error.h"
#include "wire/frame.h"

namespace {

// The TLS handshake included.
constexpr int ConnectTimeoutMs = 10 * 1000;
// A server that takes the connection but does not answer is given up on
// this soon: at start the operator waits for the window meanwhile.
constexpr int HelloTimeoutMs = 10 * 1000;
constexpr int AnswerTimeoutMs = 60 * 1000;

const QString SocketErrorType = QStringLiteral("ESocketError");
const QString DatabaseErrorType = QStringLiteral("EDatabaseError");

// What the operator reads for a broken link: the system's socket error, or
// "Error reading from socket" for a server that hung up mid-answer or sent
// no answer of ours. Why it was none goes to standard error for whoever looks
// into it; the operator's text stays the one the station has always shown.
QString linkErrorText(const wire::ClientFailure &failure) {
    switch (failure.kind) {
    case wire::ClientFailure::Kind::BadFrame:
    case wire::ClientFailure::Kind::BadAnswer:
        qWarning("tessel: no answer of a Tessel server: %s", qPrintable(failure.text));
        return readErrorText();
    case wire::ClientFailure::Kind::Closed:
        return readErrorText();
    case wire::ClientFailure::Kind::Tls:
        return failure.text;
    default:
        return socketErrorText(failure.socketError, failure.call);
    }
}

} // namespace

SocketConnection::SocketConnection(QString host, quint16 port, QString guid, QString name,
                                   QObject *parent)
    : QObject(parent), host_(std::move(host)), guid_(std::move(guid)), name_(std::move(name)),
      port_(port) {}

SocketConnection::~SocketConnection() {
    link_.abort();
}

void SocketConnection::useTls(const QByteArray &anchorsPem) {
    const QList<QSslCertificate> anchors = QSslCertificate::fromData(anchorsPem);
    // Never the system's store in place of anchors that were meant.
    if (!anchorsPem.isEmpty() && anchors.isEmpty())
        tlsProblem_ = QStringLiteral("TLS: the station's built-in trust anchors cannot be read");
    link_.useTls(anchors);
}

void SocketConnection::Open() {
    reconnectIfBrokenWhileIdle();
}

void SocketConnection::Close() {
    link_.abort();
    broken_ = true;
}

bool SocketConnection::Connected() const {
    return !broken_ && link_.connected();
}

wire::QueryResult SocketConnection::Query(const wire::QueryRequest &request) {
    reconnectIfBrokenWhileIdle();
    send(wire::toCbor(request));
    const auto result = link_.receiveAnswer<wire::QueryResult>(QDeadlineTimer(AnswerTimeoutMs));
    if (!result) {
        // The database's refusal leaves the link as it was.
        if (link_.failure().kind == wire::ClientFailure::Kind::Refused)
            throw Error(DatabaseErrorType, link_.failure().text);
        fail();
    }
    return *result;
}

void SocketConnection::connectLink() {
    broken_ = true; // until the server has accepted the hello
    if (!tlsProblem_.isEmpty())
        fail(SocketErrorType, tlsProblem_);
    if (!link_.connectTo(host_, port_, QDeadlineTimer(ConnectTimeoutMs)))
        fail();
    const QDeadlineTimer helloDeadline(HelloTimeoutMs);
    if (!link_.send(wire::encodeFrame(wire::toCbor(wire::HelloRequest{guid_, name_})),
                    helloDeadline))
        fail();
    const auto hello = link_.receiveAnswer<wire::HelloAnswer>(helloDeadline);
    if (!hello)
        fail();
    dialect_ = hello->dialect;
    broken_ = false;
}

// A server that closed the link while the station waited for the next serial
// (a restart, an idle limit) is noticed here, when the link is needed, and
// not by the event loop: a box that no key caused would catch the scanner's
// next serial. Nothing is owed to us between requests, so stray bytes go.
void SocketConnection::reconnectIfBrokenWhileIdle() {
    if (broken_ || link_.closedByServer(QDeadlineTimer(0)))
        connectLink();
    else
        link_.discardReceived();
}

void SocketConnection::send(const QCborMap &request) {
    if (!link_.send(wire::encodeFrame(request), QDeadlineTimer(AnswerTimeoutMs)))
        fail();
}

void SocketConnection::fail() {
    const wire::ClientFailure &failure = link_.failure();
    if (failure.kind == wire::ClientFailure::Kind::Refused)
        fail(DatabaseErrorType, failure.text);
    fail(SocketErrorType, linkErrorText(failure));
}

void SocketConnection::fail(const QString &typeName, const QString &message) {
    // Whatever went wrong, the link is out of step with the server now.
    link_.abort();
    broken_ = true;
    throw Error(typeName, message);
}

RemoteQuery::RemoteQuery(SocketConnection *connection, QString providerName, QObject *parent)
    : QObject(parent), connection_(connection), provider_(std::move(providerName)) {
    setObjectName(QStringLiteral("ClientDataSet1"));
}

void RemoteQuery::Open(const QString &sql, const QString &serial) {
    Close();
    const wire::Cell parameter = serial.isEmpty() ? wire::Cell() : wire::Cell(serial);
    result_ = connection_->Query(wire::QueryRequest{provider_, sql, {parameter}});
    columnIndex_.reserve(result_.columns.size());
    for (int i = 0; i < result_.columns.size(); ++i)
        columnIndex_.insert(result_.columns.at(i).toLower(), i);
    row_ = 0;
    eof_ = result_.rows.isEmpty();
    active_ = true;
    emit activeChanged(true);
}

int RemoteQuery::RecordCount() const {
    requireActive();
    return int(result_.rows.size());
}

bool RemoteQuery::Eof() const {
    requireActive();
    return eof_;
}

void RemoteQuery::Next() {
    requireActive();
    if (row_ + 1 < result_.rows.size())
        ++row_;
    else
        eof_ = true;
}

Field RemoteQuery::FieldByName(const QString &column) const {
    const wire::Cell *cell = currentCell(column);
    return Field{cell && *cell ? **cell : QString()};
}

void RemoteQuery::Close() {
    if (!active_)
        return;
    active_ = false;
    result_ = wire::QueryResult();
    columnIndex_.clear();
    row_ = 0;
    eof_ = true;
    emit activeChanged(false);
}

void RemoteQuery::requireActive() const {
    if (!active_)
        throw Error(DatabaseErrorType,
                    QStringLiteral("%1: Cannot perform this operation on a closed dataset")
                        .arg(objectName()));
}

// Null when the result has no rows. Column names match without regard to case,
// as PostgreSQL folds unquoted names to lower case.
const wire::Cell *RemoteQuery::currentCell(const QString &column) const {
    requireActive();
    const auto it = columnIndex_.constFind(column.toLower());
    if (it == columnIndex_.constEnd())
        throw Error(DatabaseErrorType,
                    QStringLiteral("%1: Field '%2' not found").arg(objectName(), column));
    if (result_.rows.isEmpty())
        return nullptr;
    return &result_.rows.at(row_).at(*it);
}
