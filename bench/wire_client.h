#pragma once
// A bare blocking client of tessel-apserver's wire, for load generation: the
// requests are encoded once up front, so a round trip costs the client only
// its socket calls and the answer's decoding.

#include "wire/frame.h"

#include <QByteArray>
#include <QCborMap>
#include <QString>
#include <QTcpSocket>

class WireClient {
  public:
    // Connects to 127.0.0.1:port and says hello; the answer's dialect is kept.
    // Throws std::runtime_error.
    void open(quint16 port);
    QString dialect() const { return dialect_; }

    // One frame out, one message back. Throws std::runtime_error on a broken
    // link or an error answer.
    QCborMap roundTrip(const QByteArray &frame);

  private:
    QTcpSocket socket_;
    wire::FrameReader reader_;
    QString dialect_;
};

QByteArray pingFrame();
QByteArray lookupFrame(const QString &sql, const QString &serial);
// Rows in a result answer.
qsizetype resultRows(const QCborMap &answer);
