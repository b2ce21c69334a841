#pragma once
// The engine's own cost of a lookup: the station's query text prepared once
// in this process against the same database, then run with each serial,
// every row fetched and every cell read as text.

#include "vpd/lookups.h"

#include <QString>
#include <memory>

class EngineBaseline {
  public:
    virtual ~EngineBaseline() = default;
    // The dialect name the server would announce: "sqlite" or "postgresql".
    virtual QString dialect() const = 0;
    // Rows found.
    virtual int run(LookupPath path, const QString &serial) = 0;
};

// spec as tessel-apserver's --db. Throws std::runtime_error.
std::unique_ptr<EngineBaseline> openEngineBaseline(const QString &spec);
