#pragma once
// The command line of tessel-apserver.

#include "apserver/peer_filter.h"
#include "db/database_spec.h"
#include "wire/frame.h"
#include "wire/server_object_names.h"

#include <QHostAddress>
#include <QStringList>

namespace apserver {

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
    // The networks stations may connect from; empty: any.
    QList<Subnet> allowedPeers;
    // Largest answer sent; never above what the station accepts.
    qint64 maxAnswer = wire::DefaultMaxFrame;
    // Requests one peer address may have running at once; 0: a share of workers.
    int peerWorkers = 0;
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
QString helpText();

} // namespace apserver
