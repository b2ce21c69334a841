#include "station/remote_query_rows.h"

#include "dblink/remote_query.h"

QString RemoteQueryRows::dialect() {
    link_.Open(); // makes a link the server closed again, so the dialect is current
    return link_.dialect();
}

void RemoteQueryRows::Open(const QString &sql, const QString &serial) {
    // The request blocks without an event loop, so keys typed meanwhile wait
    // in the queue and reach Edit1 after the scan.
    query_.Open(sql, serial);
}

int RemoteQueryRows::RecordCount() const {
    return query_.RecordCount();
}

bool RemoteQueryRows::Eof() const {
    return query_.Eof();
}

void RemoteQueryRows::Next() {
    query_.Next();
}

QString RemoteQueryRows::FieldByName(const QString &column) const {
    return query_.FieldByName(column).AsString();
}

void RemoteQueryRows::Close() {
    query_.Close();
}
