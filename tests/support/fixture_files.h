#pragma once
// Test support: fixtures beside the tests, and files the station writes.

#include <QByteArray>
#include <QString>

// tests/scan_fixture.sql, the small plant the scan tests look serials up in.
QString scanFixtureSql();

// Writes the file anew; false when any part of that failed.
bool writeFile(const QString &path, const QByteArray &bytes);

// The file's bytes; "<missing>" when it cannot be read, so a comparison
// with the expected bytes fails with a readable difference.
QByteArray readFile(const QString &path);
