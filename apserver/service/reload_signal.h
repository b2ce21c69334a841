#pragma once

#include <functional>

namespace apserver {

// Calls reload on the event loop at each SIGHUP, the usual request to read
// files again (systemctl reload). Windows has no such signal: nothing there.
void onReloadSignal(std::function<void()> reload);

} // namespace apserver
