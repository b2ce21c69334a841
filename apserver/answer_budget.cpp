#include "apserver/answer_budget.h"

namespace apserver {

namespace {

// The UTF-8 size of text, without encoding it.
qint64 utf8Size(const QString &text) {
    qint64 size = 0;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // A surrogate pair is 4 bytes: 2 for each half.
        size += u < 0x80 ? 1 : u < 0x800 || c.isSurrogate() ? 2 : 3;
    }
    return size;
}

} // namespace

bool AnswerBudget::addRow(const wire::Row &row) {
    // A CBOR head takes at most 9 bytes.
    used_ += 9;
    for (const wire::Cell &cell : row)
        used_ += 9 + (cell ? utf8Size(*cell) : 0);
    ++rows_;
    return used_ <= limit_;
}

QString AnswerBudget::refusal() const {
    return QStringLiteral("Answer too large: it passed the limit of %1 bytes after %2 rows "
                          "(--max-answer); ask for fewer rows or shorter values")
        .arg(limit_)
        .arg(rows_);
}

} // namespace apserver
