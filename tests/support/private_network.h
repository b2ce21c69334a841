#pragma once
// A network of the test's own: a process that runs in a network namespace of
// its own may give its loopback device any address, so that a station
// connects from a private or a public address without a real network. The
// server it starts runs in that namespace too.

#include <QStringList>

// Must run first in main(), before any thread exists. Brings loopback up with
// the addresses given (IPv4 or IPv6) besides its own; false where the
// platform or the sandbox does not allow it.
bool enterOwnNetworkNamespace(const QStringList &addresses);
