#include "app/RoomOptions.h"

#include "app/OptionFile.h"

namespace {

std::variant<QByteArray, QString> readPasswordFile(const QString& path)
{
    QString reason;
    std::optional<QByteArray> read = OptionFile::Read(path, &reason);
    if (!read)
        return QStringLiteral("--redis-password-file: cannot read '%1': %2").arg(path, reason);
    QByteArray password = std::move(*read);
    if (password.endsWith('\n'))
        password.chop(password.endsWith("\r\n") ? 2 : 1);
    return password;
}

} // namespace

std::variant<RoomOptions, QString>
ReadRoomOptions(const QString& url, const std::optional<QString>& passwordFile,
                const std::optional<QByteArray>& passwordVariable)
{
    std::variant<RedisAddress, QString> address = ParseRedisUrl(url);
    if (const QString* mistake = std::get_if<QString>(&address))
        return QStringLiteral("--redis: ") + *mistake;
    RoomOptions options {std::get<RedisAddress>(std::move(address)), {}};
    if (passwordFile) {
        std::variant<QByteArray, QString> password = readPasswordFile(*passwordFile);
        if (const QString* mistake = std::get_if<QString>(&password))
            return *mistake;
        options.Password = std::get<QByteArray>(std::move(password));
    } else if (passwordVariable) {
        options.Password = *passwordVariable;
    }
    return options;
}
