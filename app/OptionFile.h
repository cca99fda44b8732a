#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The files the options name: the options file, rule files and the password file. Each is small
// text that an operator wrote, so anything else (a device, a FIFO, a file of any great size) is
// a mistake to report at once, before the program waits on it or fills its memory with it.
namespace OptionFile {

// The most an options file, a rule file or a password file may hold.
constexpr qint64 kMostBytes = 1024 * 1024;

// The bytes of the regular file at path, or nullopt with reason saying why not in a few words:
// the system's reason it cannot be opened or read, "not a regular file", or "larger than 1 MiB".
// Never blocks on the file and never reads more than one byte past kMostBytes.
std::optional<QByteArray> Read(const QString& path, QString* reason);

} // namespace OptionFile
