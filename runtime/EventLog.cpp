#include "runtime/EventLog.h"

#include "runtime/LogWriter.h"

#include <QAbstractEventDispatcher>
#include <QDateTime>
#include <QFile>
#include <QPointer>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

bool enabled = false;
EventLog::Format format = EventLog::Format::Text;
bool contents = true;
// Standard output unless a file was opened.
std::FILE* file = nullptr;
QString filePath;

constexpr char kHexDigits[] = "0123456789abcdef";

std::FILE* output()
{
    return file ? file : stdout;
}

// Once the process's end has taken the log's writer away, lines go out at once, on the caller's
// thread.
bool writerGone = false;

// The lines made since they were last handed to the writer's thread.
class Output {
public:
    // Past this, the lines made so far go at once, so that the writer starts on a long batch
    // while it is still read.
    static constexpr std::size_t kHandOverAt = std::size_t(256) << 10;

    ~Output()
    {
        Drain();
        writerGone = true;
    }

    void Add(std::string_view line)
    {
        FLines += line;
        if (FLines.size() >= kHandOverAt)
            HandOver();
    }
    void HandOver() { FWriter.HandOver(FLines, output()); }
    void Drain()
    {
        HandOver();
        FWriter.Drain();
    }

private:
    std::string FLines;
    LogWriter FWriter;
};

Output& lines()
{
    static Output waiting;
    return waiting;
}

// A reader of the log sees each line once the event loop has done the work in hand: the lines
// of one batch of reads go to the writer's thread in one hand-over, just before the loop waits
// again (an error box's loop included). Where no loop runs on this thread, each line is written
// before Write() returns.
void handOverBeforeWaiting()
{
    static QPointer<QAbstractEventDispatcher> hooked;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) {
        lines().Drain();
        return;
    }
    if (hooked == dispatcher)
        return;
    hooked = dispatcher;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [] {
        if (!writerGone)
            lines().HandOver();
    });
}

// Bytes that go on the line as they are: printable ASCII but the backslash (and, in JSON, the
// quote); in a JSON text, also the bytes of UTF-8 beyond ASCII. One table per kind of field, so
// that a run of them is found with one look-up a byte.
enum Escaping : std::uint8_t { kTextEscaping, kJsonBytes, kJsonText };

struct PlainBytes {
    bool Plain[3][256] = {};

    constexpr PlainBytes()
    {
        for (int byte = 0x20; byte < 0x7f; ++byte)
            for (bool* table : Plain)
                table[byte] = byte != '\\';
        constexpr auto quote = std::size_t('"');
        Plain[kJsonBytes][quote] = Plain[kJsonText][quote] = false;
        for (int byte = 0x80; byte < 0x100; ++byte)
            Plain[kJsonText][byte] = true;
    }
};
constexpr PlainBytes kPlainBytes;

void appendEscape(std::string& line, unsigned char byte, bool json)
{
    if (json) {
        if (byte == '"' || byte == '\\') {
            line += '\\';
            line += char(byte);
            return;
        }
        line += "\\u00";
    } else {
        switch (byte) {
        case '\\':
            line += "\\\\";
            return;
        case '\n':
            line += "\\n";
            return;
        case '\r':
            line += "\\r";
            return;
        case '\t':
            line += "\\t";
            return;
        case '\0':
            line += "\\0";
            return;
        default:
            line += "\\x";
        }
    }
    line += kHexDigits[byte >> 4];
    line += kHexDigits[byte & 0xf];
}

// Eight bytes at a time: a mask with the top bit of each byte of word that must be escaped.
// Each test works within its byte (no carry crosses into the next), so the lowest bit set in
// memory order is the first such byte.
class EscapedBytes {
public:
    explicit EscapedBytes(Escaping escaping)
        : FEscaping(escaping)
    { }

    std::uint64_t In(std::uint64_t word) const
    {
        std::uint64_t found = Below(word, 0x20) | Equal(word, '\\');
        if (FEscaping != kJsonText)
            found |= AboveAscii(word);
        else
            found |= Equal(word, 0x7f);
        if (FEscaping != kTextEscaping)
            found |= Equal(word, '"');
        return found;
    }

private:
    static constexpr std::uint64_t kOnes = 0x0101010101010101;
    static constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
    static constexpr std::uint64_t kHigh = 0x8080808080808080;

    // Bytes below limit (at most 0x80): their low seven bits plus 0x80 - limit stay below 0x80.
    static std::uint64_t Below(std::uint64_t word, unsigned limit)
    {
        return ~(((word & kLow7) + kOnes * (0x80 - limit)) | word) & kHigh;
    }
    // Bytes 0x7f and up: their low seven bits plus one reach 0x80, or their own top bit is set.
    static std::uint64_t AboveAscii(std::uint64_t word)
    {
        return (((word & kLow7) + kOnes) | word) & kHigh;
    }
    static std::uint64_t Equal(std::uint64_t word, unsigned char byte)
    {
        const std::uint64_t same = word ^ (kOnes * byte);
        return ~(((same & kLow7) + kLow7) | same) & kHigh;
    }

    Escaping FEscaping;
};

// The first byte from at on that must be escaped, or end.
const unsigned char* plainRunEnd(const unsigned char* at, const unsigned char* end,
                                 Escaping escaping)
{
    const EscapedBytes escaped(escaping);
    for (; end - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        if (const std::uint64_t found = escaped.In(word)) {
            if constexpr (std::endian::native == std::endian::little)
                return at + std::countr_zero(found) / 8;
            else
                return at + std::countl_zero(found) / 8;
        }
    }
    const bool* const plain = kPlainBytes.Plain[escaping];
    while (at != end && plain[*at])
        ++at;
    return at;
}

// Whole runs of plain bytes at once: most of what clients send is one run.
void appendEscaped(std::string& line, QByteArrayView bytes, Escaping escaping)
{
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = at + bytes.size();
    while (at != end) {
        const auto* run = at;
        at = plainRunEnd(at, end, escaping);
        line.append(reinterpret_cast<const char*>(run), size_t(at - run));
        if (at == end)
            break;
        appendEscape(line, *at, escaping != kTextEscaping);
        ++at;
    }
}

// The UTC time stamp with milliseconds, formatted once for all the lines of one millisecond.
std::string_view stamp()
{
    static qint64 formattedAt = -1;
    static char text[32];
    static size_t length = 0;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now != formattedAt) {
        const QByteArray formatted
            = QDateTime::fromMSecsSinceEpoch(now, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
        length = std::min(size_t(formatted.size()), sizeof text);
        std::memcpy(text, formatted.constData(), length);
        formattedAt = now;
    }
    return {text, length};
}

std::FILE* openForAppending(const QString& path, QString* error)
{
    std::FILE* opened = std::fopen(QFile::encodeName(path).constData(), "ae");
    if (!opened)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return opened;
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

void SetFormat(Format chosen)
{
    format = chosen;
}

Format LineFormat()
{
    return format;
}

void SetContents(bool written)
{
    contents = written;
}

bool Contents()
{
    return contents;
}

bool OpenFile(const QString& path, QString* error)
{
    std::FILE* opened = openForAppending(path, error);
    if (!opened)
        return false;
    // What was written before goes to the file it was written for.
    Flush();
    if (file)
        std::fclose(file);
    file = opened;
    filePath = path;
    return true;
}

void Flush()
{
    if (!writerGone)
        lines().Drain();
    std::fflush(output());
}

bool ReopenFile(QString* error)
{
    return !file || OpenFile(filePath, error);
}

QString FilePath()
{
    return filePath;
}

Line::Line(std::string_view event)
    : FOn(enabled)
    , FJson(format == Format::Json)
{
    if (!FOn)
        return;
    FLine.reserve(640);
    if (!FJson) {
        FLine += stamp();
        FLine += ' ';
        return;
    }
    FLine += "{\"time\":\"";
    FLine += stamp();
    FLine += "\",\"event\":\"";
    FLine += event;
    FLine += '"';
}

void Line::Field(std::string_view name)
{
    FLine += ",\"";
    FLine += name;
    FLine += "\":";
}

Line& Line::Say(std::string_view words)
{
    if (FOn && !FJson)
        FLine += words;
    return *this;
}

Line& Line::Number(std::string_view name, std::int64_t number)
{
    if (!FOn)
        return *this;
    if (FJson)
        Field(name);
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, number);
    FLine.append(digits, written.ptr);
    return *this;
}

Line& Line::Text(std::string_view name, QByteArrayView utf8)
{
    if (!FOn)
        return *this;
    if (!FJson) {
        appendEscaped(FLine, utf8, kTextEscaping);
        return *this;
    }
    Field(name);
    FLine += '"';
    appendEscaped(FLine, utf8, kJsonText);
    FLine += '"';
    return *this;
}

Line& Line::Bytes(std::string_view name, QByteArrayView bytes)
{
    if (!FOn)
        return *this;
    if (FJson) {
        Field(name);
        FLine += '"';
    }
    appendEscaped(FLine, bytes, FJson ? kJsonBytes : kTextEscaping);
    if (FJson)
        FLine += '"';
    return *this;
}

Line& Line::Flag(std::string_view name, bool value)
{
    if (FOn && FJson) {
        Field(name);
        FLine += value ? "true" : "false";
    }
    return *this;
}

void Line::Write()
{
    if (!FOn)
        return;
    FLine += FJson ? "}\n" : "\n";
    if (writerGone) {
        std::fwrite(FLine.data(), 1, FLine.size(), output());
        std::fflush(output());
        return;
    }
    lines().Add(FLine);
    handOverBeforeWaiting();
}

void Error(const QString& message, bool shown)
{
    Line("error")
        .Say(shown ? "error: " : "error, not shown (too many boxes open): ")
        .Flag("shown", shown)
        .Text("message", message)
        .Write();
}

} // namespace EventLog
