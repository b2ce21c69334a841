#pragma once
// The lines a scan appends to the operator log. Each takes its time stamp
// when it is made, from the station's regional formats.

#include <QString>

// "<time stamp> : S/N(<scan text>) 搜尋不到資料"
QString notFoundLine(const QString &scanText);

// "<time stamp> : S/N(<scan text>) 已完成"
QString completionLine(const QString &scanText);
