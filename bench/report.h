#pragma once
// bench/results.md from the "key value" lines of one run: every figure, its
// ratio against the baseline measured in the same run, and the target beside it.

#include <QString>

// Writes the table to outPath and prints it. Returns the process exit code.
int writeReport(const QString &inPath, const QString &outPath);
