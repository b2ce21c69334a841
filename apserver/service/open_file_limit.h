#pragma once

namespace apserver {

// Every station holds a socket open; the usual soft limit of 1024 open files
// would refuse stations long before memory runs short. Raises the soft limit
// to the hard one where the system has such limits.
void raiseOpenFileLimit();

} // namespace apserver
