#include "app/WithoutCredentials.h"

#include <QRegularExpression>

QString WithoutCredentials(const QString& text)
{
    // Greedy to the last @: a password may hold any character, an @ or a quote included.
    static const QRegularExpression userPart(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://).*@"));
    QString shown = text;
    return shown.replace(userPart, QStringLiteral("\\1...@"));
}
