#pragma once
// Where a scan's rows come from: the database's answer to one lookup text.
// The station serves it from its RemoteQuery; the operations are named as
// the RemoteQuery's, so each one is the call of the same name.

#include <QString>

class RowSource {
  public:
    virtual ~RowSource() = default;

    // The SQL dialect whose lookup texts the database runs ("sqlite" or
    // "postgresql"), as its server announces it; a link that broke while idle
    // is made again first, so it is the current server's.
    virtual QString dialect() = 0;

    // Runs sql with serial as its one bound parameter and holds every row;
    // the first row is then current. On a closed source only.
    virtual void Open(const QString &sql, const QString &serial) = 0;
    virtual int RecordCount() const = 0;
    virtual bool Eof() const = 0;
    virtual void Next() = 0; // the last row stays current
    // A column of the current row as text, NULL as empty text.
    virtual QString FieldByName(const QString &column) const = 0;
    virtual void Close() = 0; // does nothing when closed
};
