#pragma once
// SocketConnection (the link to tessel-apserver) and RemoteQuery (the one
// remote dataset every lookup runs through). All calls block the calling
// thread without running an event loop, and throw Error on failure.

#include "error/error.h"
#include "wire/blocking_client.h"
#include "wire/messages.h"

#include <QHash>
#include <QObject>
#include <QString>

class SocketConnection : public QObject {
    Q_OBJECT
  public:
    // Connects to host:port and asks for the server object by guid (by name
    // only when guid is empty).
    SocketConnection(QString host, quint16 port, QString guid, QString name,
                     QObject *parent = nullptr);
    ~SocketConnection() override;

    // Every link from now on over TLS only (wire::BlockingClient::useTls());
    // anchorsPem: the only trust anchors, empty for the system's store.
    void useTls(const QByteArray &anchorsPem);

    void Open();  // connect and say hello; no-op when connected and the peer is still there
    void Close(); // no-op when closed
    bool Connected() const;
    QString dialect() const { return dialect_; } // as the server announced it

    // One request and its answer. A link the server closed between requests
    // is made again first, with no error: nothing was asked, so nothing was
    // lost. A link that breaks while the request waits is its error.
    wire::QueryResult Query(const wire::QueryRequest &request);

  private:
    void connectLink();
    void reconnectIfBrokenWhileIdle();
    void send(const QCborMap &request);
    // The answer's wait failed: a refusal is the server's text, anything else
    // the link's.
    [[noreturn]] void fail();
    [[noreturn]] void fail(const QString &typeName, const QString &message);

    QString host_, guid_, name_;
    quint16 port_;
    QString dialect_;
    wire::BlockingClient link_;
    bool broken_ = true; // the link must be made again before the next request
    QString tlsProblem_; // the anchors cannot be read: no link is made
};

struct Field {
    QString value;
    QString AsString() const { return value; }
};

class RemoteQuery : public QObject {
    Q_OBJECT
  public:
    RemoteQuery(SocketConnection *connection, QString providerName, QObject *parent = nullptr);

    // Runs sql with serial as its one bound parameter and fetches every row.
    // An empty serial is bound as NULL, so it matches nothing on any backend.
    void Open(const QString &sql, const QString &serial);
    int RecordCount() const;
    bool Eof() const;
    void Next(); // the last row stays current
    Field FieldByName(const QString &column) const;
    void Close();
    bool Active() const { return active_; }

    // For the grid: the open result and the current row.
    const wire::QueryResult &result() const { return result_; }
    int currentRow() const { return row_; }

  signals:
    void activeChanged(bool active);

  private:
    void requireActive() const;
    const wire::Cell *currentCell(const QString &column) const;

    SocketConnection *connection_;
    QString provider_;
    wire::QueryResult result_;
    bool active_ = false;
    bool eof_ = true;
    int row_ = 0;
    QHash<QString, int> columnIndex_; // lower-case column name -> position
};
