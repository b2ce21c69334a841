#pragma once

#include <QString>

// Removes every leading and trailing character whose code is 32 or less
// (blanks and control characters) and nothing inside. Unlike
// QString::trimmed(), it keeps non-breaking and ideographic spaces and
// removes control characters such as \x01.
QString trimmedText(const QString &text);

// True when nothing is left after trimmedText().
bool isBlankText(const QString &text);
