#pragma once
// The sample serials tessel-plantgen printed ("sample <shape> <serial>"),
// grouped by the lookup a scan of them runs.

#include <QString>
#include <QStringList>

enum class ScanKind { KeyPart, StatusFallback, Assembly };

struct SampleSerials {
    QStringList keyPart;  // found as key parts
    QStringList fallback; // no key-part record, found by status
    QStringList assembly; // assemblies walked from their top serial

    const QStringList &of(ScanKind kind) const;
};

// Throws std::runtime_error when the file is missing or a group is empty.
SampleSerials readSampleSerials(const QString &path);

const char *scanKindName(ScanKind kind);
inline constexpr ScanKind AllScanKinds[] = {ScanKind::KeyPart, ScanKind::StatusFallback,
                                            ScanKind::Assembly};
