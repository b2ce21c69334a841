/*
 * Turns the "sample" lines of a text file into three lists of serials and hands out the list for a
 * given kind. The reader sorts by shape prefix, then checks its own result through of() and
 * scanKindName, so a caller that gets a SampleSerials back can take a serial modulo the list size.
 */
#include "bench/sample_serials.h"

#include <QFile>
#include <stdexcept>

const QStringList &SampleSerials::of(ScanKind kind) const {
    switch (kind) {
    case ScanKind::KeyPart:
        return keyPart;
    case ScanKind::StatusFallback:
        return fallback;
    case ScanKind::Assembly:
        return assembly;
    }
    return keyPart;
}

SampleSerials readSampleSerials(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw std::runtime_error("cannot read the sample serials " + path.toStdString());
    SampleSerials samples;
    while (!file.atEnd()) {
        const QStringList words =
            QString::fromUtf8(file.readLine()).simplified().split(QLatin1Char(' '));
        // simplified() has folded runs of blanks and dropped the line end, so "sample  keypart-a
        // X1" gives three words and passes; other output is skipped without an error.
        if (words.size() != 3 || words[0] != QLatin1String("sample"))
            continue;
        const QString &shape = words[1];
        // Misses are left out: a scan of a real plant finds its serial.
        if (shape.startsWith(QLatin1String("keypart")))
            samples.keyPart << words[2];
        else if (shape.startsWith(QLatin1String("status")))
            samples.fallback << words[2];
        else if (shape.startsWith(QLatin1String("assembly")))
            samples.assembly << words[2];
    }
    // An empty group would make a caller's i % size() divide by zero.
    for (ScanKind kind : AllScanKinds) {
        if (samples.of(kind).isEmpty())
            throw std::runtime_error(std::string("no ") + scanKindName(kind) + " samples in " +
                                     path.toStdString());
    }
    return samples;
}

const char *scanKindName(ScanKind kind) {
    switch (kind) {
    case ScanKind::KeyPart:
        return "keypart";
    case ScanKind::StatusFallback:
        return "fallback";
    case ScanKind::Assembly:
        return "assembly";
    }
    return "?";
}
