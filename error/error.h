#pragma once
// The one error type the station raises. Handlers never catch it; the
// application's dispatch shows it in the standard error display.

#include <QByteArray>
#include <QString>
#include <exception>

class Error : public std::exception {
  public:
    // typeName is what the last-chance report names, e.g. "ESocketError".
    Error(QString typeName, QString message)
        : typeName_(std::move(typeName)), message_(std::move(message)), utf8_(message_.toUtf8()),
          address_(quintptr(__builtin_return_address(0))) {}

    const QString &typeName() const { return typeName_; }
    const QString &message() const { return message_; }
    // Where the error was raised, for the last-chance report.
    quintptr address() const { return address_; }
    const char *what() const noexcept override { return utf8_.constData(); }

  private:
    QString typeName_;
    QString message_;
    QByteArray utf8_;
    quintptr address_;
};
