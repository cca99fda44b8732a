/*
 * Splits an ADDRESS:PORT text into its two parts and gives either a complete address or one error
 * line.
 */
#include "app/MetricsAddress.h"

#include <QRegularExpression>

std::optional<PeerAddress> ReadMetricsAddress(const QString& text, const QString& where,
                                              QString* error)
{
    // An IPv6 literal holds colons of its own: it goes in brackets, as in a URL.
    static const QRegularExpression form(
        QStringLiteral(R"(^(?:\[([0-9A-Fa-f:.%\w]+)\]|([0-9.]+)):([0-9]{1,5})$)"));
    const QRegularExpressionMatch match = form.match(text);
    if (match.hasMatch()) {
        const bool bracketed = !match.captured(1).isEmpty();
        std::optional<PeerAddress> address
            = PeerAddress::Parse(bracketed ? match.captured(1) : match.captured(2));
        const int port = match.captured(3).toInt();
        if (address && address->IsIPv6() == bracketed && port <= 65535) {
            address->SetPort(port);
            return address;
        }
    }
    *error = QStringLiteral("%1: '%2' is not ADDRESS:PORT").arg(where, text);
    return std::nullopt;
}
