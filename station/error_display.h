#pragma once
// The standard error display: how an error that ended an event handler, or a
// broken link, reaches the operator.

#include <QString>

// The message as shown: with "." appended when it is not empty and its last
// character comes after "." in code order ("Disk full" -> "Disk full.",
// "Refused!" and "(111)" stay as they are).
QString withDisplayPeriod(const QString &message);

// A modal box captioned with the application title, with the stop icon and OK.
void showErrorDisplay(const QString &message);
