#pragma once
// The scan's rows as the window's RemoteQuery (ClientDataSet1 on
// SocketConnection1) holds them: each operation is the RemoteQuery's own.

#include "dblink/remote_query.h"
#include "vpd/row_source.h"

class RemoteQueryRows : public RowSource {
  public:
    RemoteQueryRows(SocketConnection &link, RemoteQuery &query) : link_(link), query_(query) {}

    QString dialect() override {
        link_.Open(); // makes a link the server closed again, so the dialect is current
        return link_.dialect();
    }
    // The request blocks without an event loop, so keys typed meanwhile wait
    // in the queue and reach Edit1 after the scan.
    void Open(const QString &sql, const QString &serial) override { query_.Open(sql, serial); }
    int RecordCount() const override { return query_.RecordCount(); }
    bool Eof() const override { return query_.Eof(); }
    void Next() override { query_.Next(); }
    QString FieldByName(const QString &column) const override {
        return query_.FieldByName(column).AsString();
    }
    void Close() override { query_.Close(); }

  private:
    SocketConnection &link_;
    RemoteQuery &query_;
};
