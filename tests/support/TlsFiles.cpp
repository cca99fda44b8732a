/*
 * Makes PEM certificates and keys by running the openssl command inside one temporary folder. Make
 * creates the folder first, then the two CAs, then the certificates they sign, because signing
 * reads the CA's certificate and key from that folder. The folder and the text of a failed command
 * are shared by all functions here, so Path returns an empty string until Make has created the
 * folder.
 */
#include "support/TlsFiles.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> folder;
QString problem;

// Arguments name files relative to the folder, which is the working directory. Failing to start,
// running past 30 seconds, crashing and a non-zero exit code all count as failure and leave the
// command and its error output in problem.
bool Run(const QStringList& arguments)
{
    QProcess openssl;
    openssl.setWorkingDirectory(folder->path());
    openssl.start(QStringLiteral("openssl"), arguments);
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit
        || openssl.exitCode() != 0) {
        problem
            = QStringLiteral("openssl %1: %2")
                  .arg(arguments.join(' '), QString::fromLocal8Bit(openssl.readAllStandardError()));
        return false;
    }
    return true;
}

// A self-signed CA named name.
bool MakeCa(const QString& name)
{
    return Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj",
                "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE"});
}

// A certificate name.pem with its key name.key, signed by the CA ca.
bool MakeSigned(const QString& name, const QString& ca, const QString& subject,
                const QString& extensions)
{
    QFile file(folder->filePath(name + ".ext"));
    if (!file.open(QIODevice::WriteOnly) || file.write(extensions.toUtf8() + '\n') < 0)
        return false;
    // Closing writes out the buffered text before openssl, a separate process, opens the file.
    file.close();
    return Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject})
        && Run({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext"});
}

} // namespace

namespace TlsFiles {

bool Make()
{
    // A later call makes nothing again.
    if (folder)
        return problem.isEmpty();
    folder = std::make_unique<QTemporaryDir>();
    if (!folder->isValid()) {
        problem = QStringLiteral("no temporary folder");
        return false;
    }
    QFile empty(folder->filePath("empty.pem"));
    return empty.open(QIODevice::WriteOnly) && MakeCa("ca") && MakeCa("other-ca")
        && MakeSigned("server", "ca", "/CN=127.0.0.1", "subjectAltName=IP:127.0.0.1")
        && MakeSigned("client", "ca", "/CN=client", "extendedKeyUsage=clientAuth")
        && MakeSigned("other-client", "other-ca", "/CN=other", "extendedKeyUsage=clientAuth");
}

QString Problem()
{
    return problem;
}

QString Path(const char* name)
{
    return folder ? folder->filePath(QString::fromLatin1(name)) : QString();
}

} // namespace TlsFiles
