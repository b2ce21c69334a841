#pragma once
// The figures Prometheus expects of every process (process_*): memory,
// processor time, descriptors, start time. Read from the system when asked.

#include <QtGlobal>

namespace apserver {

struct ProcessFigures {
    bool known = false; // false where the system does not tell
    double residentBytes = 0;
    double virtualBytes = 0;
    double cpuSeconds = 0;
    double openDescriptors = 0;
    double maxDescriptors = 0;
    double startSeconds = 0; // since the epoch
};

ProcessFigures readProcessFigures();

} // namespace apserver
