#pragma once
// What a test may ask of another process (or itself) without touching it:
// its resident memory and its open sockets. Both answer -1 where the
// platform gives no such figure; callers skip then.

#include <QtGlobal>

// Resident set size in KiB.
qint64 residentKiB(qint64 pid);
// The highest resident set size the process has had, in KiB.
qint64 peakResidentKiB(qint64 pid);
// Page faults the process has taken so far that needed no disk read: each is
// memory it asked the system for again.
qint64 minorFaults(qint64 pid);
// User and system CPU time of the process, in milliseconds.
qint64 cpuMilliseconds(qint64 pid);
// Open sockets (network connections and listeners; database files and
// pipes are not counted).
int openSocketCount(qint64 pid);
// Raises this process's limit of open files to at least `wanted`; false when
// the hard limit does not allow it.
bool raiseOwnOpenFileLimit(int wanted);
