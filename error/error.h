#pragma once
// The one error type the station raises. Handlers never catch it; the
// application's dispatch shows it in the standard error display.

#include <QByteArray>
#include <QString>
#include <exception>

class Error : public std::exception {
  public:
    // typeName is what the last-chance report names, e.g. "ESocketError".
    Error(QString typeName, QString message);

    const QString &typeName() const { return typeName_; }
    const QString &message() const { return message_; }
    // Where the error was raised, as the last-chance report prints it: the
    // code address the constructor returns to, so in the function that
    // raised it (throw Error(...) there, or a helper that builds and throws
    // it). A run-time address: with address space layout randomisation it
    // differs from run to run, so it tells two raise sites of one run apart
    // rather than naming a line.
    quintptr address() const { return address_; }
    const char *what() const noexcept override { return utf8_.constData(); }

  private:
    QString typeName_;
    QString message_;
    QByteArray utf8_;
    quintptr address_;
};
