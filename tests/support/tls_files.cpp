#include "tests/support/tls_files.h"

#include "tests/support/fixture_files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

// "openssl ca" signs with any dates, expired ones too; its few files live
// beside the CA.
const char CaConfig[] = R"(
[ca]
default_ca = plant
[plant]
dir = .
database = index.txt
new_certs_dir = .
certificate = ca.pem
private_key = ca.key
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
)";

QString caDate(int days) {
    return QDateTime::currentDateTimeUtc().addDays(days).toString(
        QStringLiteral("yyMMddHHmmss'Z'"));
}

const QStringList NewKey{QStringLiteral("-newkey"), QStringLiteral("ec"),
                         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"),
                         QStringLiteral("-nodes")};

} // namespace

TlsFiles::TlsFiles(const QString &dir) : dir_(dir) {
    if (!writeFile(QDir(dir_).filePath(QStringLiteral("ca.cnf")), CaConfig) ||
        !writeFile(QDir(dir_).filePath(QStringLiteral("index.txt")), {}) ||
        !writeFile(QDir(dir_).filePath(QStringLiteral("serial")), "1000\n")) {
        error_ = QStringLiteral("cannot write the CA's files in ") + dir_;
        return;
    }
    openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + NewKey +
            QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                        QStringLiteral("ca.pem"), QStringLiteral("-subj"),
                        QStringLiteral("/CN=Tessel test plant CA"), QStringLiteral("-days"),
                        QStringLiteral("3650")});
}

QString TlsFiles::caFile() const {
    return QDir(dir_).filePath(QStringLiteral("ca.pem"));
}

QByteArray TlsFiles::caPem() const {
    return readFile(caFile());
}

bool TlsFiles::openssl(const QStringList &args) {
    if (!ok())
        return false;
    QProcess process;
    process.setWorkingDirectory(dir_);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        error_ = QStringLiteral("openssl %1: %2")
                     .arg(args.join(QLatin1Char(' ')),
                          QString::fromLocal8Bit(process.readAll()) + process.errorString());
        return false;
    }
    return true;
}

TlsFiles::Pair TlsFiles::finish(const QString &name) {
    if (!ok())
        return {};
    const QDir dir(dir_);
    QFile::setPermissions(dir.filePath(name + QStringLiteral(".key")),
                          QFile::ReadOwner | QFile::WriteOwner);
    return {dir.filePath(name + QStringLiteral(".pem")),
            dir.filePath(name + QStringLiteral(".key"))};
}

TlsFiles::Pair TlsFiles::issue(const QString &name, const QString &ip, int fromDays, int toDays) {
    const QString extensions = name + QStringLiteral(".ext");
    writeFile(QDir(dir_).filePath(extensions),
              QStringLiteral("subjectAltName=IP:%1\nbasicConstraints=CA:FALSE\n"
                             "extendedKeyUsage=serverAuth\n")
                  .arg(ip)
                  .toLatin1());
    openssl(QStringList{QStringLiteral("req"), QStringLiteral("-new")} + NewKey +
            QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                        QStringLiteral("-out"), name + QStringLiteral(".csr"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=") + name});
    openssl({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"),
             QStringLiteral("-config"), QStringLiteral("ca.cnf"), QStringLiteral("-in"),
             name + QStringLiteral(".csr"), QStringLiteral("-out"), name + QStringLiteral(".pem"),
             QStringLiteral("-startdate"), caDate(fromDays), QStringLiteral("-enddate"),
             caDate(toDays), QStringLiteral("-extfile"), extensions});
    return finish(name);
}

TlsFiles::Pair TlsFiles::selfSigned(const QString &name, const QString &ip) {
    openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + NewKey +
            QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                        QStringLiteral("-out"), name + QStringLiteral(".pem"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=") + name,
                        QStringLiteral("-days"), QStringLiteral("365"), QStringLiteral("-addext"),
                        QStringLiteral("subjectAltName=IP:") + ip});
    return finish(name);
}
