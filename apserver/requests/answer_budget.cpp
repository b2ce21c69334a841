#include "apserver/requests/answer_budget.h"

#include "wire/frame.h"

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

// A CBOR head: the type and a length or count (RFC 8949, 3.1).
qint64 headSize(qint64 length) {
    return length < 24              ? 1
           : length < 0x100         ? 2
           : length < 0x10000       ? 3
           : length < 0x100000000LL ? 5
                                    : 9;
}

qint64 textSize(qint64 bytes) {
    return headSize(bytes) + bytes;
}

// {"type": "result", "columns": [...], "rows": [...]} less the arrays.
const qint64 FixedBytes =
    wire::HeaderSize + headSize(3) + textSize(4) + textSize(6) + textSize(7) + textSize(4);

} // namespace

void AnswerBudget::setColumns(const QStringList &columns) {
    columnBytes_ = headSize(columns.size());
    for (const QString &column : columns)
        columnBytes_ += textSize(utf8Size(column));
}

bool AnswerBudget::addRow(const wire::Row &row) {
    rowBytes_ += headSize(row.size());
    for (const wire::Cell &cell : row)
        rowBytes_ += cell ? textSize(utf8Size(*cell)) : 1; // null is one byte
    ++rows_;
    return size() <= limit_;
}

qint64 AnswerBudget::size() const {
    return FixedBytes + columnBytes_ + headSize(rows_) + rowBytes_;
}

QString AnswerBudget::refusal() const {
    return QStringLiteral("Answer too large: it passed the limit of %1 bytes after %2 rows "
                          "(--max-answer); ask for fewer rows or shorter values")
        .arg(limit_)
        .arg(rows_);
}

} // namespace apserver
