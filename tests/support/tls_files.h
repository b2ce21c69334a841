#pragma once
// Test support: a plant CA and server certificates, made by the openssl
// command as a plant makes them (docs/operations.md), in a folder of the test.

#include <QByteArray>
#include <QString>

class TlsFiles {
  public:
    struct Pair {
        QString cert;
        QString key; // mode 0600
    };

    // Makes the CA in dir; ok() tells whether it worked.
    explicit TlsFiles(const QString &dir);
    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }

    QString caFile() const;
    QByteArray caPem() const;

    // A certificate for the IP address ip, valid from fromDays to toDays
    // from now (negative: in the past), signed by the CA; or self-signed.
    // Empty files when openssl fails (error() says why).
    Pair issue(const QString &name, const QString &ip, int fromDays = -1, int toDays = 365);
    Pair selfSigned(const QString &name, const QString &ip);

  private:
    bool openssl(const QStringList &args);
    Pair finish(const QString &name);

    QString dir_;
    QString error_;
};
