/*
 * Turns the text of a room's URL into an address or a message saying what is wrong, and turns
 * addresses back into text for the log. Both URL forms share one host-and-port pattern and
 * readEndpoint(), which depends on the order of that pattern's capture groups. Defaults come from
 * the address structs and stay in place where the URL leaves a part out.
 */
#include "room/RedisUrl.h"

#include <QRegularExpression>

namespace {

const QString kScheme = QStringLiteral("redis://");
const QString kSentinelScheme = QStringLiteral("redis-sentinel://");

// HOST is a name, an IPv4 address or a bracketed IPv6 address; PORT digits; CHANNEL any
// printable text without spaces.
const QString kHostAndPort = QStringLiteral(
    R"((?:\[([0-9A-Fa-f:.]+)\]|([A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?))(?::([0-9]{1,5}))?)");
// kHostAndPort has to be defined above this, as constants in one file are built in order. Its
// groups are 1 for a bracketed IPv6 host, 2 for another host and 3 for the port, which makes the
// channel 4 here.
const QRegularExpression kForm(u'^' + kHostAndPort + QStringLiteral(R"((?:/([!-~]*))?$)"));
const QRegularExpression kEndpoint(u'^' + kHostAndPort + u'$');
// The sentinels, the master's name (no slash in it) and the channel.
const QRegularExpression kSentinelForm(QStringLiteral(R"(^([^/]+)/([!-.0-~]+)(?:/([!-~]*))?$)"));

QString hostText(const QByteArray& host, int port)
{
    // A colon occurs only in an IPv6 host, as the patterns allow none in a name: ::1 with port
    // 6379 becomes [::1]:6379.
    const QString text = QString::fromUtf8(host);
    return (text.contains(u':') ? u'[' + text + u']' : text) + u':' + QString::number(port);
}

// HOST[:PORT] as the match of kHostAndPort captured it from index first on; false when the port
// is out of range.
bool readEndpoint(const QRegularExpressionMatch& match, int first, QByteArray& host, int& port)
{
    host = (match.hasCaptured(first) ? match.captured(first) : match.captured(first + 1)).toUtf8();
    // Without a port, the caller's default stays. The pattern admits at most five digits, so
    // toInt() cannot overflow, but 0 and 70000 get this far and are refused.
    if (match.hasCaptured(first + 2)) {
        port = match.captured(first + 2).toInt();
        if (port < 1 || port > 65535)
            return false;
    }
    return true;
}

const QString kNoUser = QStringLiteral(
    "a redis:// URL takes no user or password: the password goes in --redis-password-file or "
    "VORNEL_REDIS_PASSWORD");

std::variant<RoomAddress, QString> parseSentinelUrl(const QString& url)
{
    const QString form = QStringLiteral("'%1' is not redis-sentinel://HOST[:PORT][,HOST[:PORT]...]"
                                        "/MASTER[/CHANNEL]")
                             .arg(url);
    const QRegularExpressionMatch match = kSentinelForm.match(url.mid(kSentinelScheme.size()));
    if (!match.hasMatch())
        return form;
    RoomAddress address;
    // An empty item, as in a,,b, fails kEndpoint and so refuses the whole URL.
    for (const QString& each : match.captured(1).split(u',')) {
        const QRegularExpressionMatch sentinel = kEndpoint.match(each);
        if (!sentinel.hasMatch())
            return form;
        RedisEndpoint endpoint {{}, RoomAddress::kDefaultSentinelPort};
        if (!readEndpoint(sentinel, 1, endpoint.Host, endpoint.Port))
            return QStringLiteral("'%1': the port must be 1 to 65535").arg(url);
        address.Sentinels.push_back(endpoint);
    }
    address.Master = match.captured(2).toUtf8();
    // A bare slash at the end captures an empty channel, which keeps the default one.
    if (match.hasCaptured(3) && !match.captured(3).isEmpty())
        address.Redis.Channel = match.captured(3).toUtf8();
    return address;
}

} // namespace

QString RedisAddress::Text() const
{
    return hostText(Host, Port) + u'/' + QString::fromUtf8(Channel);
}

QString RedisEndpoint::Text() const
{
    return hostText(Host, Port);
}

QString RoomAddress::Text() const
{
    if (!ThroughSentinels())
        return Redis.Text();
    QStringList sentinels;
    for (const RedisEndpoint& sentinel : Sentinels)
        sentinels.append(sentinel.Text());
    // One arg() call fills all three places in a single pass. Chained calls would also replace a
    // %3 that stood in the master's name or the channel.
    return QStringLiteral("%1/%2 through the sentinels at %3")
        .arg(QString::fromUtf8(Master), QString::fromUtf8(Redis.Channel), sentinels.join(u','));
}

std::variant<RoomAddress, QString> ParseRoomUrl(const QString& url)
{
    // Needed ahead of parseSentinelUrl() too, since its messages repeat the URL.
    if (url.contains(u'@'))
        return kNoUser;
    if (url.startsWith(kSentinelScheme))
        return parseSentinelUrl(url);
    std::variant<RedisAddress, QString> redis = ParseRedisUrl(url);
    if (const QString* mistake = std::get_if<QString>(&redis))
        return *mistake;
    return RoomAddress {std::get<RedisAddress>(std::move(redis)), {}, {}};
}

std::variant<RedisAddress, QString> ParseRedisUrl(const QString& url)
{
    // Before the scheme is looked at, and never echoed: what stands before an @ may be a
    // password, whatever the scheme (rediss://, REDIS://) or the blanks around it.
    if (url.contains(u'@'))
        return kNoUser;
    if (!url.startsWith(kScheme))
        return QStringLiteral("'%1' is not a redis:// URL").arg(url);
    const QString rest = url.mid(kScheme.size());
    const QRegularExpressionMatch match = kForm.match(rest);
    if (!match.hasMatch())
        return QStringLiteral("'%1' is not redis://HOST[:PORT][/CHANNEL]").arg(url);
    RedisAddress address;
    if (!readEndpoint(match, 1, address.Host, address.Port))
        return QStringLiteral("'%1': the port must be 1 to 65535").arg(url);
    if (match.hasCaptured(4) && !match.captured(4).isEmpty())
        address.Channel = match.captured(4).toUtf8();
    return address;
}
