#include "runtime/EventLog.h"

#include <QDateTime>

#include <cstdio>

namespace {

bool enabled = false;

// Printable ASCII stays as it is; every other byte is written so that the line stays one line
// and the exact bytes can be read back from it.
QByteArray escaped(QByteArrayView bytes)
{
    static constexpr char kHexDigits[] = "0123456789abcdef";
    QByteArray text;
    text.reserve(bytes.size());
    for (const char character : bytes) {
        const auto byte = static_cast<unsigned char>(character);
        switch (byte) {
        case '\\':
            text.append("\\\\");
            break;
        case '\n':
            text.append("\\n");
            break;
        case '\r':
            text.append("\\r");
            break;
        case '\t':
            text.append("\\t");
            break;
        case '\0':
            text.append("\\0");
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f)
                text.append(character);
            else
                text.append("\\x").append(kHexDigits[byte >> 4]).append(kHexDigits[byte & 0xf]);
        }
    }
    return text;
}

// One line with its time stamp, flushed at once so that a reader on a pipe sees each event as
// it happens.
void write(const QByteArray& event)
{
    if (!enabled)
        return;
    const QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1()
        + ' ' + event + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

namespace EventLog {

void Enable()
{
    enabled = true;
}

bool Enabled()
{
    return enabled;
}

void Error(const QString& message, bool shown)
{
    write((shown ? "error: " : "error, not shown (too many boxes open): ")
          + escaped(message.toUtf8()));
}

void Write(const QByteArray& event)
{
    write(event);
}

QByteArray Escaped(QByteArrayView bytes)
{
    return escaped(bytes);
}

} // namespace EventLog
