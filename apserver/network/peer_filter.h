#pragma once
// The networks peers may connect from (--allow-peers for stations,
// --metrics-allow-peers for the monitoring), and loopback, whatever they
// are, so the health check on the server works. A refused peer is
// logged the first time; after that its refusals are only counted, and the
// counts are logged once a minute, so a peer that keeps trying cannot flood
// the log.

#include "apserver/service/server_options.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

namespace apserver {

class PeerFilter : public QObject {
    Q_OBJECT
  public:
    // No subnets: every peer is admitted. option names the networks' option
    // in the log.
    explicit PeerFilter(QList<Subnet> allowed, QString option = QStringLiteral("--allow-peers"),
                        QObject *parent = nullptr);

    // False for a peer outside the allowed networks, which is then logged.
    bool admits(const QHostAddress &peer);

  private:
    void logCounts();

    QList<Subnet> allowed_;
    QString option_;
    // Refusals since the last count, by address; refused addresses ever seen.
    QHash<QString, int> counts_;
    QHash<QString, bool> seen_;
    int unnamed_ = 0; // refusals of addresses beyond MaxNamed
    QTimer countTimer_;
};

} // namespace apserver
