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

QByteArray addressText(const QString& address)
{
    return escaped(address.toUtf8());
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

void Listening(int port)
{
    write("listening on port " + QByteArray::number(port));
}

void Stopped()
{
    write("stopped");
}

void Connected(const QString& address)
{
    write("connected " + addressText(address));
}

void Received(const QString& address, QByteArrayView bytes)
{
    write("received " + QByteArray::number(bytes.size()) + " bytes from " + addressText(address)
          + ": " + escaped(bytes));
}

void Disconnected(const QString& address)
{
    write("disconnected " + addressText(address));
}

void Refused(const QString& address, const QString& reason)
{
    write("refused " + addressText(address) + ": " + escaped(reason.toUtf8()));
}

void RefusedMore(int count, const QString& reason)
{
    write("refused " + QByteArray::number(count) + " more connections (" + escaped(reason.toUtf8())
          + ")");
}

void HandshakeFailed(const QString& address, const QString& reason)
{
    write("TLS handshake failed with " + addressText(address) + ": " + escaped(reason.toUtf8()));
}

void Note(const QString& text)
{
    write(escaped(text.toUtf8()));
}

void Error(const QString& message, bool shown)
{
    write((shown ? "error: " : "error, not shown (too many boxes open): ")
          + escaped(message.toUtf8()));
}

void Room(const QString& text)
{
    write("room: " + escaped(text.toUtf8()));
}

void RoomLine(const QString& relay, QByteArrayView line)
{
    write("room: " + QByteArray::number(line.size()) + " bytes from relay "
          + escaped(relay.toUtf8()) + ": " + escaped(line));
}

} // namespace EventLog
