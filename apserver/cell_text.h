#pragma once
// How a database value travels: as text, with NULL kept apart from "".

#include "wire/messages.h"

#include <QVariant>

namespace apserver {

// Integers without a fraction, reals in their shortest exact form, text as it is.
wire::Cell cellText(const QVariant &value, bool isNull);

} // namespace apserver
