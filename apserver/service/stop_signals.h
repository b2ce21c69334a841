#pragma once

#include <functional>

namespace apserver {

// Calls stop on the event loop at the usual stop requests (SIGTERM and
// SIGINT; Ctrl+C and console close on Windows), so the server shuts down in
// order: the requests already received are answered and the request log held
// in memory is written out.
void onStopSignals(std::function<void()> stop);

} // namespace apserver
