/*
 * Checks a web origin by trying to normalise it; only a failure yields text.
 */
#include "network/WebSettings.h"

#include "network/internal/HttpOrigin.h"

QString WebOriginProblem(const QString& origin)
{
    if (HttpOrigin::Normalised(origin.toUtf8()))
        return {};
    return QStringLiteral("'%1' is not an origin (scheme://host[:port], http or https)")
        .arg(origin);
}
