#pragma once
// Values the tests and benchmarks share: what a station says to the server,
// the serials of tests/scan_fixture.sql, and the station's own texts. Written
// out here rather than taken from the station's code, so that a changed
// constant there shows up as a failing test.

#include <QString>

namespace fixture {

// The hello and query values every station sends.
inline const QString ServerGuid = QStringLiteral("{AF550BF4-3BA4-415D-B1F3-E2F7C8ADE30C}");
inline const QString ServerName = QStringLiteral("ZovekApserver.RMDB");
inline const QString ProviderName = QStringLiteral("DspQryTemp1");

inline const QString Loopback = QStringLiteral("127.0.0.1");

// The files of a scan in the station's working folder.
inline const QString VpdFile = QStringLiteral("VPD.TXT");
inline const QString SendBatFile = QStringLiteral("send.bat");

// Serials of tests/scan_fixture.sql: one for each way a scan finds its
// boards, and one nobody knows.
inline const QString KeyPartSerial = QStringLiteral("1MB0001");
inline const QString StatusSerial = QStringLiteral("2BP0009");
inline const QString AssemblySerial = QStringLiteral("Q123B0001");
inline const QString UnknownSerial = QStringLiteral("NOSUCH01");

// The board run of the scan fixture, as the file holds it.
inline const QString MainboardName = QStringLiteral("MB-X1");
inline const QString BackplaneName = QStringLiteral("BP Y2");
inline const QString BackplaneType = QStringLiteral("2U");

// The endings of the station's log line after a scan.
inline const QString ScanDone = QStringLiteral("已完成");
inline const QString ScanNotFound = QStringLiteral("搜尋不到資料");

} // namespace fixture
