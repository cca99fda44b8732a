/*
 * Turns a refusal reason into the log's fixed words; the last reason leaves the switch, so every
 * path returns a text.
 */
#include "network/AccessPolicy.h"

QString RefusalText(Refusal reason)
{
    switch (reason) {
    case Refusal::NotAllowed:
        return QStringLiteral("not allowed");
    case Refusal::TooManyClients:
        return QStringLiteral("too many clients");
    case Refusal::TooManyFromAddress:
        return QStringLiteral("too many from this address");
    case Refusal::OriginNotAllowed:
        break;
    }
    return QStringLiteral("origin not allowed");
}
