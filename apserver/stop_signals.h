#pragma once

namespace apserver {

// Makes the usual stop requests (SIGTERM and SIGINT; Ctrl+C and console
// close on Windows) end the event loop, so the server shuts down in order and
// the request log held in memory is written out.
void quitOnStopSignals();

} // namespace apserver
