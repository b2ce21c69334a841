#include "apserver/service/open_file_limit.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
namespace apserver {
// Windows sockets are not counted against a per-process file limit.
void raiseOpenFileLimit() {}
} // namespace apserver
#else
#include <sys/resource.h>

namespace apserver {
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
} // namespace apserver
#endif
