#pragma once

#include <QString>

// The application's title, the caption of the standard error display: the
// executable's file name without its folder, cut before its first ".", every
// character after the first in lower case ("C:/Plant/TESSEL.EXE" -> "Tessel").
// The path is in Qt's form, with "/" separators, as applicationFilePath() has it.
QString applicationTitle(const QString &executablePath);

// The title of the running program.
QString applicationTitle();
