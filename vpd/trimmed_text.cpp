/*
 * Trims a text by moving two indexes inward past the unwanted characters; on a blank text they
 * meet and the result is empty.
 */
#include "vpd/trimmed_text.h"

namespace {
bool isTrimmed(QChar c) {
    return c.unicode() <= 32;
}
} // namespace

QString trimmedText(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmed(text.at(begin)))
        ++begin;
    while (end > begin && isTrimmed(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool isBlankText(const QString &text) {
    return trimmedText(text).isEmpty();
}
