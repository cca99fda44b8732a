#include "app/OptionFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace OptionFile {

std::optional<QByteArray> Read(const QString& path, QString* reason, Readers readers)
{
    const auto fail = [&](const QString& why) -> std::optional<QByteArray> {
        *reason = why;
        return std::nullopt;
    };
    const auto systemError = [&] { return fail(QString::fromLocal8Bit(std::strerror(errno))); };
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const int descriptor
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0)
        return systemError();
    QFile file;
    file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    struct stat status { };
    if (::fstat(descriptor, &status) != 0)
        return systemError();
    if (!S_ISREG(status.st_mode))
        // A directory in the words QFile has for it.
        return fail(S_ISDIR(status.st_mode) ? QStringLiteral("file to open is a directory")
                                            : QStringLiteral("not a regular file"));
    if (readers == Readers::Owner && (status.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return fail(QStringLiteral("others than its owner may read it (mode %1; chmod 600 it)")
                        .arg(status.st_mode & 07777, 4, 8, QLatin1Char('0')));
    const QString tooLarge = QStringLiteral("larger than %1 MiB").arg(kMostBytes / (1024 * 1024));
    if (status.st_size > kMostBytes)
        return fail(tooLarge);
    // The file may grow between the look at its size and the read.
    QByteArray bytes = file.read(kMostBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return fail(file.errorString());
    if (bytes.size() > kMostBytes)
        return fail(tooLarge);
    return bytes;
}

} // namespace OptionFile
