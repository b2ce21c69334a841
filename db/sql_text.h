#pragma once
// SQL text as PostgreSQL reads it. Every tool that looks inside a statement
// (placeholders, statement ends, the first word) walks it with SqlScanner, so
// quoting is handled in one place.

#include <QString>
#include <QStringList>
#include <QStringView>

namespace plantdb {

class SqlScanner {
  public:
    // Code is everything outside quoted texts ('…', E'…' with backslash
    // escapes, "…", $tag$…$tag$) and comments (-- to the line end, nested /* */).
    enum class Kind { Code, Quoted, Comment };
    struct Piece {
        Kind kind = Kind::Code;
        qsizetype begin = 0;
        qsizetype end = 0; // one past the last character
    };

    explicit SqlScanner(QStringView sql) : sql_(sql) {}
    // The next piece, false at the end. An unclosed quote or comment runs to the end.
    bool next(Piece *piece);

  private:
    // The length of the quoted text or comment starting at i, 0 when none does.
    qsizetype quotedOrCommentAt(qsizetype i, Kind *kind) const;
    qsizetype dollarTagLength(qsizetype i) const;

    QStringView sql_;
    qsizetype pos_ = 0;
};

// The station writes '?' placeholders; PostgreSQL wants $1, $2, ... A '?'
// inside a quoted text, a quoted name or a comment is left alone.
QString positionalToNumbered(const QString &sql);

// The placeholders in the text: each '?', and each ':name', '@name' or
// '$name', outside quoted texts, quoted names and comments.
qsizetype countPlaceholders(const QString &sql);

// True when the statement is a query: it begins (after comments and opening
// parentheses) with SELECT, WITH, VALUES or TABLE.
bool isQuery(const QString &sql);

// A script's statements, split at the semicolons outside quotes and
// comments, each trimmed; empty ones (only comments) are left out.
QStringList splitStatements(const QString &sql);

} // namespace plantdb
