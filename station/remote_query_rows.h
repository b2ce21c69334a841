#pragma once
// The scan's rows as the window's RemoteQuery (ClientDataSet1 on
// SocketConnection1) holds them: each operation is the RemoteQuery's own.

#include "vpd/row_source.h"

class RemoteQuery;
class SocketConnection;

class RemoteQueryRows : public RowSource {
  public:
    RemoteQueryRows(SocketConnection &link, RemoteQuery &query) : link_(link), query_(query) {}

    QString dialect() override;
    void Open(const QString &sql, const QString &serial) override;
    int RecordCount() const override;
    bool Eof() const override;
    void Next() override;
    QString FieldByName(const QString &column) const override;
    void Close() override;

  private:
    SocketConnection &link_;
    RemoteQuery &query_;
};
