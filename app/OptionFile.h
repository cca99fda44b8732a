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

// Who may read a file: anyone the system lets, or (for a key) only the file's owner, so that a
// file that others may read is refused.
enum class Readers { Any, Owner };

// The bytes of the regular file at path, or nullopt with reason saying why not in a few words:
// the system's reason it cannot be opened or read, "not a regular file", "larger than 1 MiB",
// or that others than its owner may read it. Never blocks on the file and never reads more than
// one byte past kMostBytes.
std::optional<QByteArray> Read(const QString& path, QString* reason,
                               Readers readers = Readers::Any);

} // namespace OptionFile
