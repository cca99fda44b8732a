#include "app/RoomOptions.h"

#include "app/OptionFile.h"

#include <variant>

std::optional<RoomOptions> ReadRoomOptions(const QString& url,
                                           const std::optional<QString>& passwordFile,
                                           const std::optional<QByteArray>& passwordVariable,
                                           QString* error)
{
    std::variant<RedisAddress, QString> address = ParseRedisUrl(url);
    if (const QString* mistake = std::get_if<QString>(&address)) {
        *error = QStringLiteral("--redis: ") + *mistake;
        return std::nullopt;
    }
    RoomOptions options {std::get<RedisAddress>(std::move(address)), {}};
    if (passwordFile) {
        QString reason;
        std::optional<QByteArray> password = OptionFile::Read(*passwordFile, &reason);
        if (!password) {
            *error = QStringLiteral("--redis-password-file: cannot read '%1': %2")
                         .arg(*passwordFile, reason);
            return std::nullopt;
        }
        if (password->endsWith('\n'))
            password->chop(password->endsWith("\r\n") ? 2 : 1);
        options.Password = std::move(*password);
    } else if (passwordVariable) {
        options.Password = *passwordVariable;
    }
    return options;
}
