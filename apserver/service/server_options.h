#pragma once
// The command line of tessel-apserver.

#include "db/database_spec.h"
#include "wire/frame.h"
#include "wire/server_object_names.h"

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QStringList>

namespace apserver {

using Subnet = QPair<QHostAddress, int>;

// Loopback aside (always admitted), the networks a plant's stations may be
// in when --allow-peers does not name them: 10/8, 172.16/12, 192.168/16,
// 169.254/16, fc00::/7 and fe80::/10.
QList<Subnet> privateNetworks();

struct ServerOptions {
    plantdb::DatabaseSpec database;
    QHostAddress listenAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 listenPort = wire::DefaultPort;
    bool initDemo = false;
    // --check: test the options and the database, print one line, exit.
    bool check = false;
    int workers = 8;
    int statementTimeoutMs = 10000; // 0: none
    qint64 maxFrame = wire::DefaultMaxFrame;
    // How long a started message may take to arrive whole; 0: no limit.
    int frameTimeoutMs = 30000;
    // Queries other than the station's own lookup texts (a plant's own tools).
    bool allowOtherQueries = false;
    // A PostgreSQL role with more than read rights on the plant tables.
    bool acceptPrivilegedRole = false;
    // The networks stations may connect from, besides loopback.
    QList<Subnet> allowedPeers = privateNetworks();
    // Largest answer sent; never above what the station accepts.
    qint64 maxAnswer = wire::DefaultMaxFrame;
    // Requests one peer address may have running at once; 0: a share of workers.
    int peerWorkers = 0;
    // PEM files of the server's certificate chain and its key: TLS on the
    // stations' port (beside plain stations unless TLS is required).
    QString tlsCertFile;
    QString tlsKeyFile;
    bool requireTls = false;
    int maxTlsHandshakes = 128; // in flight at once
    // --metrics-listen: the monitoring's HTTP port; off unless set.
    bool metrics = false;
    QHostAddress metricsAddress = QHostAddress(QHostAddress::LocalHost);
    quint16 metricsPort = 0;
    // The networks the monitoring may be asked from, besides loopback.
    QList<Subnet> metricsAllowedPeers = privateNetworks();
};

// Result of reading the command line: run, or exit at once with the text
// (on standard output for --help and --version, standard error otherwise).
struct ParsedCommandLine {
    enum class Action { Run, ShowHelp, ShowVersion, Fail } action = Action::Run;
    ServerOptions options;
    QString text;
};

// Requests one peer address may have running at once.
int peerWorkerLimit(const ServerOptions &options);

ParsedCommandLine parseCommandLine(const QStringList &arguments);
// "10.1.2.0/24,10.1.3.7" into subnets (a bare address is a network of one);
// false for a malformed one.
bool parseSubnets(const QString &text, QList<Subnet> *out);
QString helpText();

} // namespace apserver
