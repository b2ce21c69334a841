#pragma once
// The one way the plant database code, its tools and the benchmarks give up:
// an exception with the reason, which main() prints before it exits.

#include <QString>

#include <stdexcept>

[[noreturn]] inline void fail(const QString &text) {
    throw std::runtime_error(text.toStdString());
}
