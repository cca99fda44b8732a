/*
 * Decides whether a page's origin is accepted by bringing the given, the request's own and the
 * allowed origins to one spelling with Normalised and comparing the results.
 */
#include "network/internal/HttpOrigin.h"

#include <QUrl>

#include <algorithm>

namespace HttpOrigin {

std::optional<QByteArray> Normalised(const QByteArray& origin)
{
    const QUrl url(QString::fromLatin1(origin), QUrl::StrictMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https") || url.host().isEmpty()
        || !url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery()
        || url.hasFragment())
        return std::nullopt;
    // With https, port 443 is dropped and 80 is kept, so that a spelled-out default port compares
    // equal to none.
    const int ownPort = scheme == u"https" ? 443 : 80;
    const QUrl plain = url.port() == ownPort ? url.adjusted(QUrl::RemovePort) : url;
    return plain.toString(QUrl::FullyEncoded).toLatin1();
}

std::optional<QByteArray> OfRequest(bool secure, const QByteArray& host)
{
    if (host.isEmpty() || host.contains('/') || host.contains('@'))
        return std::nullopt;
    return Normalised((secure ? "https://" : "http://") + host);
}

bool Allowed(const std::optional<QByteArray>& origin, bool secure, const QByteArray& host,
             const QList<QByteArray>& allowed)
{
    if (!origin)
        return true;
    const std::optional<QByteArray> given = Normalised(*origin);
    if (!given)
        return false;
    // given holds a value here, so a Host that yields no origin, or an allowed entry that does not
    // parse, matches nothing.
    if (given == OfRequest(secure, host))
        return true;
    return std::any_of(allowed.cbegin(), allowed.cend(),
                       [&](const QByteArray& one) { return Normalised(one) == given; });
}

} // namespace HttpOrigin
