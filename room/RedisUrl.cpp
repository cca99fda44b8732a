#include "room/RedisUrl.h"

#include <QRegularExpression>

namespace {

const QString kScheme = QStringLiteral("redis://");

// HOST is a name, an IPv4 address or a bracketed IPv6 address; PORT digits; CHANNEL any
// printable text without spaces.
const QRegularExpression kForm(QStringLiteral(
    R"(^(?:\[([0-9A-Fa-f:.]+)\]|([A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?))(?::([0-9]{1,5}))?(?:/([!-~]*))?$)"));

} // namespace

QString RedisAddress::Text() const
{
    const QString host = QString::fromUtf8(Host);
    return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(Port) + u'/'
        + QString::fromUtf8(Channel);
}

std::variant<RedisAddress, QString> ParseRedisUrl(const QString& url)
{
    // Before the scheme is looked at, and never echoed: what stands before an @ may be a
    // password, whatever the scheme (rediss://, REDIS://) or the blanks around it.
    if (url.contains(u'@'))
        return QStringLiteral("a redis:// URL takes no user or password: the password goes in "
                              "--redis-password-file or VORNEL_REDIS_PASSWORD");
    if (!url.startsWith(kScheme))
        return QStringLiteral("'%1' is not a redis:// URL").arg(url);
    const QString rest = url.mid(kScheme.size());
    const QRegularExpressionMatch match = kForm.match(rest);
    if (!match.hasMatch())
        return QStringLiteral("'%1' is not redis://HOST[:PORT][/CHANNEL]").arg(url);
    RedisAddress address;
    address.Host = (match.hasCaptured(1) ? match.captured(1) : match.captured(2)).toUtf8();
    if (match.hasCaptured(3)) {
        address.Port = match.captured(3).toInt();
        if (address.Port < 1 || address.Port > 65535)
            return QStringLiteral("'%1': the port must be 1 to 65535").arg(url);
    }
    if (match.hasCaptured(4) && !match.captured(4).isEmpty())
        address.Channel = match.captured(4).toUtf8();
    return address;
}
