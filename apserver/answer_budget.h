#pragma once
// The size an answer may grow to, counted while its rows are read, so that
// reading stops as soon as it would pass the limit instead of after the whole
// result is held.

#include "wire/messages.h"

namespace apserver {

class AnswerBudget {
  public:
    explicit AnswerBudget(qint64 limit) : limit_(limit) {}
    // False once the answer has passed the limit.
    bool addRow(const wire::Row &row);
    QString refusal() const;

  private:
    qint64 limit_;
    qint64 used_ = 64; // the map around the rows
    qint64 rows_ = 0;
};

} // namespace apserver
