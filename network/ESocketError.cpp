#include "network/ESocketError.h"

#include <cstring>

ESocketError ESocketError::Failed(int code, const char* api)
{
    // One pass over all three arguments, so a "%1" inside the description stays text.
    return ESocketError(
        QStringLiteral("Windows socket error: %1 (%2), on API '%3'")
            .arg(SocketErrorDescription(code), QString::number(code), QString::fromLatin1(api)));
}

ESocketError ESocketError::Asynchronous(int code)
{
    return ESocketError(QStringLiteral("Asynchronous socket error %1").arg(code));
}

QString SocketErrorDescription(int code)
{
    char buffer[256] = {};
    // The GNU variant: it may return a static string instead of filling the buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return TrimErrorDescription(QString::fromLocal8Bit(text ? text : ""));
}

QString TrimErrorDescription(QString text)
{
    auto trimmable = [](QChar c) {
        return c == u' ' || c == u'.' || c.unicode() < 0x20 || c.unicode() == 0x7F;
    };
    qsizetype end = text.size();
    while (end > 0 && trimmable(text.at(end - 1)))
        --end;
    text.truncate(end);
    return text;
}
