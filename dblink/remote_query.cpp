#include "dblink/remote_query.h"

#include "dblink/socket_error.h"
#include "wire/frame.h"

#include <QDeadlineTimer>
#include <QNetworkProxy>
#include <QTcpSocket>

namespace {

constexpr int ConnectTimeoutMs = 10 * 1000;
constexpr int AnswerTimeoutMs = 60 * 1000;

const QString SocketErrorType = QStringLiteral("ESocketError");
const QString DatabaseErrorType = QStringLiteral("EDatabaseError");

} // namespace

SocketConnection::SocketConnection(QString host, quint16 port, QString guid, QString name,
                                   QObject *parent)
    : QObject(parent), host_(std::move(host)), guid_(std::move(guid)), name_(std::move(name)),
      port_(port), socket_(new QTcpSocket(this)), broken_(true) {
    // The server is on the plant network; a desktop proxy setting must not reroute it.
    socket_->setProxy(QNetworkProxy::NoProxy);
}

SocketConnection::~SocketConnection() {
    socket_->abort();
}

void SocketConnection::Open() {
    reconnectIfBrokenWhileIdle();
}

void SocketConnection::Close() {
    socket_->abort();
    broken_ = true;
}

bool SocketConnection::Connected() const {
    return !broken_ && socket_->state() == QAbstractSocket::ConnectedState;
}

wire::QueryResult SocketConnection::Query(const wire::QueryRequest &request) {
    reconnectIfBrokenWhileIdle();
    const QCborMap answer = roundTrip(wire::toCbor(request));
    if (wire::messageType(answer) == wire::type::Error)
        throw Error(DatabaseErrorType, wire::errorText(answer));
    wire::QueryResult result;
    QString error;
    if (!wire::fromCbor(answer, &result, &error))
        fail(SocketErrorType, readErrorText());
    return result;
}

void SocketConnection::connectLink() {
    socket_->abort();
    broken_ = true; // until the server has accepted the hello
    socket_->connectToHost(host_, port_);
    if (!socket_->waitForConnected(ConnectTimeoutMs))
        fail(SocketErrorType, socketErrorText(socket_->error(), QStringLiteral("connect")));

    const QCborMap answer = roundTrip(wire::toCbor(wire::HelloRequest{guid_, name_}));
    if (wire::messageType(answer) == wire::type::Error)
        fail(DatabaseErrorType, wire::errorText(answer));
    wire::HelloAnswer hello;
    QString error;
    if (!wire::fromCbor(answer, &hello, &error))
        fail(SocketErrorType, readErrorText());
    dialect_ = hello.dialect;
    broken_ = false;
}

// A server that closed the link while the station waited for the next serial
// (a restart, an idle limit) is noticed here, when the link is needed, and
// not by the event loop: a box that no key caused would catch the scanner's
// next serial.
void SocketConnection::reconnectIfBrokenWhileIdle() {
    if (Connected()) {
        // Without an event loop since the last request, a peer that hung up
        // shows only when the socket is looked at. Nothing is owed to us
        // between requests, so stray bytes go.
        socket_->waitForReadyRead(0);
        socket_->readAll();
    }
    if (!Connected())
        connectLink();
}

QCborMap SocketConnection::roundTrip(const QCborMap &request) {
    send(request);
    return receive();
}

void SocketConnection::send(const QCborMap &request) {
    if (socket_->write(wire::encodeFrame(request)) < 0)
        fail(SocketErrorType, socketErrorText(socket_->error(), QStringLiteral("send")));
    QDeadlineTimer deadline(AnswerTimeoutMs);
    while (socket_->bytesToWrite() > 0) {
        if (!socket_->waitForBytesWritten(int(deadline.remainingTime())))
            fail(SocketErrorType, socketErrorText(socket_->error(), QStringLiteral("send")));
    }
}

QCborMap SocketConnection::receive() {
    wire::FrameReader reader;
    QDeadlineTimer deadline(AnswerTimeoutMs);
    for (;;) {
        reader.append(socket_->readAll());
        QCborMap message;
        QString error;
        switch (reader.next(&message, &error)) {
        case wire::FrameReader::Status::Ready:
            return message;
        case wire::FrameReader::Status::NeedMore:
            break;
        case wire::FrameReader::Status::TooLarge:
        case wire::FrameReader::Status::Malformed:
            fail(SocketErrorType, readErrorText());
        }
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            const auto cause = socket_->error();
            fail(SocketErrorType, cause == QAbstractSocket::RemoteHostClosedError
                                      ? readErrorText()
                                      : socketErrorText(cause, QStringLiteral("recv")));
        }
        // A false return with the link gone is handled above on the next turn,
        // after the last bytes are taken in.
        if (!socket_->waitForReadyRead(int(deadline.remainingTime())) &&
            socket_->state() == QAbstractSocket::ConnectedState)
            fail(SocketErrorType, socketErrorText(socket_->error(), QStringLiteral("recv")));
    }
}

void SocketConnection::fail(const QString &typeName, const QString &message) {
    // Whatever went wrong, the link is out of step with the server now.
    socket_->abort();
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
