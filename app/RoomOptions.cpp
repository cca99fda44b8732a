/*
 * Gathers the room's address and secrets, and stops at the first mistake. ReadRoomOptions parses
 * the URL, then reads the password, the sentinel password and the key into one RoomOptions, which
 * is returned only when every step succeeds.
 */
#include "app/RoomOptions.h"

#include "app/OptionFile.h"

#include <variant>

namespace {

// A password from its file, else from its variable; false with error when the file cannot be
// read.
bool readPassword(const QString& option, const std::optional<QString>& file,
                  const std::optional<QByteArray>& variable, QByteArray& password, QString* error)
{
    // A named file wins over the variable, even when both are given. With neither, the password is
    // empty.
    if (!file) {
        password = variable.value_or(QByteArray());
        return true;
    }
    QString reason;
    std::optional<QByteArray> read = OptionFile::Read(*file, &reason);
    if (!read) {
        *error = QStringLiteral("--%1: cannot read '%2': %3").arg(option, *file, reason);
        return false;
    }
    // Takes off one line end and no more: "abc\r\n" gives "abc", but "abc\n\n" gives "abc\n".
    if (read->endsWith('\n'))
        read->chop(read->endsWith("\r\n") ? 2 : 1);
    password = std::move(*read);
    return true;
}

bool readKey(const QString& file, QByteArray& key, QString* error)
{
    const auto refuse = [&](const QString& reason) {
        *error = QStringLiteral("--room-key-file: cannot use '%1': %2").arg(file, reason);
        return false;
    };
    QString reason;
    std::optional<QByteArray> read = OptionFile::Read(file, &reason, OptionFile::Readers::Owner);
    if (!read)
        return refuse(reason);
    // Both limits are allowed: 32 bytes pass, 31 do not. No line end is cut off, so 32 characters
    // saved with a newline make a key of 33 bytes, and each relay's file must match to the byte.
    if (read->size() < kShortestRoomKey || read->size() > kLongestRoomKey)
        return refuse(QStringLiteral("a key is %1 to %2 bytes, this file holds %3")
                          .arg(kShortestRoomKey)
                          .arg(kLongestRoomKey)
                          .arg(read->size()));
    key = std::move(*read);
    return true;
}

} // namespace

std::optional<RoomOptions> ReadRoomOptions(const RoomOptionSources& sources, QString* error)
{
    std::variant<RoomAddress, QString> address = ParseRoomUrl(sources.Url);
    if (const QString* mistake = std::get_if<QString>(&address)) {
        *error = QStringLiteral("--redis: ") + *mistake;
        return std::nullopt;
    }
    RoomOptions options {std::get<RoomAddress>(std::move(address)), {}};
    // The chain stops at the first failure, so error holds that one's message and later files are
    // not opened.
    if (!readPassword(QStringLiteral("redis-password-file"), sources.PasswordFile,
                      sources.PasswordVariable, options.Secrets.Password, error)
        || !readPassword(QStringLiteral("redis-sentinel-password-file"),
                         sources.SentinelPasswordFile, sources.SentinelPasswordVariable,
                         options.Secrets.SentinelPassword, error)
        || (sources.KeyFile && !readKey(*sources.KeyFile, options.Secrets.Key, error)))
        return std::nullopt;
    return options;
}
