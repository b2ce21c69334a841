#pragma once

#include <functional>

// Runs one event handler of the window. This is the one place where an error
// raised by a handler ends: the rest of the handler is skipped and the
// standard error display shows the error; the event loop then goes on.
// Returns false when the handler was ended by an error.
bool runHandler(const std::function<void()> &handler);
