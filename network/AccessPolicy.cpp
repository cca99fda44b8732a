/*
 * Maps a refusal reason to its log wording; TooManyFromAddress leaves the switch for the final
 * return, which any unlisted value also reaches.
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
        break;
    }
    return QStringLiteral("too many from this address");
}
