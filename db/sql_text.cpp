/*
 * Cuts SQL text into adjoining pieces of code, quoted text and comment, and answers questions
 * about statements from those pieces. next() tries quotedOrCommentAt() at each position, which
 * passes dollar signs on to dollarTagLength(); where neither finds a start, the character is code.
 * The scanner holds only a view and a position, so the text must outlive it, and each helper below
 * makes its own scanner for a single forward pass. Piece offsets index the original string
 * directly.
 */
#include "db/sql_text.h"

namespace plantdb {

namespace {

// Works on single UTF-16 units: the 0x80 test also accepts surrogate halves, which
// isLetterOrNumber() rejects when it sees them alone.
bool isIdentifierChar(QChar c) {
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$') ||
           c.unicode() >= 0x80;
}

} // namespace

// "$$" or "$name$"; not a parameter ($1) and not inside a name (a$b).
qsizetype SqlScanner::dollarTagLength(qsizetype i) const {
    const qsizetype n = sql_.size();
    if (i > 0 && isIdentifierChar(sql_.at(i - 1)))
        return 0;
    // For "$fn$" at 0, j stops at 3 and the length is 4; for "$$" it stops at once and the length
    // is 2. The loop tests '$' separately because isIdentifierChar() accepts it too.
    qsizetype j = i + 1;
    while (j < n && sql_.at(j) != QLatin1Char('$') && isIdentifierChar(sql_.at(j)))
        ++j;
    const bool isTag =
        j < n && sql_.at(j) == QLatin1Char('$') && (j == i + 1 || !sql_.at(i + 1).isDigit());
    return isTag ? j - i + 1 : 0;
}

qsizetype SqlScanner::quotedOrCommentAt(qsizetype i, Kind *kind) const {
    const qsizetype n = sql_.size();
    const QChar c = sql_.at(i);
    const QChar next = i + 1 < n ? sql_.at(i + 1) : QChar();
    // The E of E'...' has already gone out as the end of a code piece, so the test looks back in
    // the whole text. The character before the E must not belong to a name, or the E is just the
    // last letter of a word.
    if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
        *kind = Kind::Quoted;
        // E'...' takes backslash escapes; a doubled quote is one quote.
        const bool backslashes = c == QLatin1Char('\'') && i > 0 &&
                                 sql_.at(i - 1).toUpper() == QLatin1Char('E') &&
                                 (i == 1 || !isIdentifierChar(sql_.at(i - 2)));
        qsizetype j = i + 1;
        while (j < n) {
            if (backslashes && sql_.at(j) == QLatin1Char('\\')) {
                j += 2;
            } else if (sql_.at(j) == c) {
                if (j + 1 < n && sql_.at(j + 1) == c)
                    j += 2;
                else
                    break;
            } else {
                ++j;
            }
        }
        // An unclosed quote leaves j at n, and a backslash as the last character leaves it at n +
        // 1; the clamp ends both at the end of the text.
        return qMin(j + 1, n) - i;
    }
    if (c == QLatin1Char('-') && next == QLatin1Char('-')) {
        *kind = Kind::Comment;
        const qsizetype end = sql_.indexOf(QLatin1Char('\n'), i);
        return (end < 0 ? n : end) - i;
    }
    if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
        *kind = Kind::Comment;
        int depth = 0;
        qsizetype j = i;
        while (j < n) {
            if (sql_.at(j) == QLatin1Char('/') && j + 1 < n && sql_.at(j + 1) == QLatin1Char('*')) {
                ++depth;
                j += 2;
            } else if (sql_.at(j) == QLatin1Char('*') && j + 1 < n &&
                       sql_.at(j + 1) == QLatin1Char('/')) {
                j += 2;
                if (--depth == 0)
                    break;
            } else {
                ++j;
            }
        }
        return j - i;
    }
    if (c == QLatin1Char('$')) {
        const qsizetype tag = dollarTagLength(i);
        if (tag == 0)
            return 0;
        *kind = Kind::Quoted;
        // The search starts behind the opening tag, or it would find that tag again. Only the
        // identical tag closes: in "$a$ $b$ $a$" the match is at 8 and the length is 11.
        const qsizetype close = sql_.indexOf(sql_.mid(i, tag), i + tag);
        return (close < 0 ? n : close + tag) - i;
    }
    return 0;
}

bool SqlScanner::next(Piece *piece) {
    const qsizetype n = sql_.size();
    if (pos_ >= n)
        return false;
    Kind kind = Kind::Code;
    if (const qsizetype length = quotedOrCommentAt(pos_, &kind)) {
        *piece = {kind, pos_, pos_ + length};
        pos_ += length;
        return true;
    }
    qsizetype end = pos_ + 1;
    // The call that ends this loop has already set kind for the piece that follows, so the code
    // piece names Kind::Code itself. That following piece is measured again on the next call.
    while (end < n && quotedOrCommentAt(end, &kind) == 0)
        ++end;
    *piece = {Kind::Code, pos_, end};
    pos_ = end;
    return true;
}

QString positionalToNumbered(const QString &sql) {
    QString out;
    out.reserve(sql.size() + 8);
    // Runs on across pieces: "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b = '?' AND c =
    // $2".
    int number = 0;
    SqlScanner scanner(sql);
    SqlScanner::Piece piece;
    while (scanner.next(&piece)) {
        const QStringView text = QStringView(sql).mid(piece.begin, piece.end - piece.begin);
        if (piece.kind != SqlScanner::Kind::Code) {
            out += text;
            continue;
        }
        for (const QChar c : text) {
            if (c == QLatin1Char('?'))
                out += QLatin1Char('$') + QString::number(++number);
            else
                out += c;
        }
    }
    return out;
}

// Counts occurrences, not distinct names: ":id" used twice gives 2. "$1" is not counted, since a
// letter or underscore must follow the sign.
qsizetype countPlaceholders(const QString &sql) {
    qsizetype count = 0;
    SqlScanner scanner(sql);
    SqlScanner::Piece piece;
    while (scanner.next(&piece)) {
        if (piece.kind != SqlScanner::Kind::Code)
            continue;
        for (qsizetype i = piece.begin; i < piece.end; ++i) {
            const QChar c = sql.at(i);
            const bool named =
                (c == QLatin1Char(':') || c == QLatin1Char('@') || c == QLatin1Char('$')) &&
                i + 1 < piece.end &&
                (sql.at(i + 1).isLetter() || sql.at(i + 1) == QLatin1Char('_'));
            if (c == QLatin1Char('?') || named)
                ++count;
        }
    }
    return count;
}

bool isQuery(const QString &sql) {
    SqlScanner scanner(sql);
    SqlScanner::Piece piece;
    while (scanner.next(&piece)) {
        if (piece.kind == SqlScanner::Kind::Comment)
            continue;
        if (piece.kind == SqlScanner::Kind::Quoted)
            return false;
        qsizetype i = piece.begin;
        while (i < piece.end && (sql.at(i).isSpace() || sql.at(i) == QLatin1Char('(')))
            ++i;
        if (i == piece.end)
            continue;
        qsizetype end = i;
        while (end < piece.end && sql.at(end).isLetter())
            ++end;
        const QString word = sql.mid(i, end - i).toUpper();
        return word == QLatin1String("SELECT") || word == QLatin1String("WITH") ||
               word == QLatin1String("VALUES") || word == QLatin1String("TABLE");
    }
    return false;
}

QStringList splitStatements(const QString &sql) {
    QStringList statements;
    qsizetype start = 0;
    bool hasContent = false;
    // start moves on even when nothing is added, so a dropped statement's comments do not end up
    // in front of the next one. "SELECT 1; -- x\n; SELECT 2" gives two entries.
    auto finish = [&](qsizetype end) {
        if (hasContent)
            statements << sql.mid(start, end - start).trimmed();
        start = end + 1;
        hasContent = false;
    };
    SqlScanner scanner(sql);
    SqlScanner::Piece piece;
    while (scanner.next(&piece)) {
        if (piece.kind == SqlScanner::Kind::Comment)
            continue;
        if (piece.kind == SqlScanner::Kind::Quoted) {
            hasContent = true;
            continue;
        }
        for (qsizetype i = piece.begin; i < piece.end; ++i) {
            if (sql.at(i) == QLatin1Char(';'))
                finish(i);
            else if (!sql.at(i).isSpace())
                hasContent = true;
        }
    }
    // Takes the last statement when no semicolon ends it; after a final semicolon hasContent is
    // false and nothing is added.
    finish(sql.size());
    return statements;
}

} // namespace plantdb
