#pragma once
// The size an answer may grow to, counted while its rows are read, so that
// reading stops as soon as it would pass the limit instead of after the whole
// result is held. What is counted is the answer's frame exactly as it is sent.

#include "wire/messages.h"

namespace apserver {

class AnswerBudget {
  public:
    explicit AnswerBudget(qint64 limit) : limit_(limit) {}
    // Before the first row.
    void setColumns(const QStringList &columns);
    // False once the answer has passed the limit.
    bool addRow(const wire::Row &row);
    // The frame's size with the rows added so far.
    qint64 size() const;
    QString refusal() const;

  private:
    qint64 limit_;
    qint64 columnBytes_ = 1; // an empty array
    qint64 rowBytes_ = 0;
    qint64 rows_ = 0;
};

} // namespace apserver
