/*
 * Feed hands arriving bytes to http-parser, whose callbacks append the target and headers to this
 * object and pause the parser when the head ends. Feed then makes its own checks on the line end
 * and the version before the state stays Complete. The lookups below work on the collected target
 * and headers, so they mean something only once the state is Complete.
 */
#include "network/internal/HttpRequestHead.h"

#include <http_parser.h>

#include <algorithm>

struct HttpRequestHead::Parser {
    http_parser Http {};
    http_parser_settings Settings {};
    HttpRequestHead* Head = nullptr;

    static HttpRequestHead& Of(http_parser* parser)
    {
        // http-parser knows only its data pointer, which leads to the Parser and from there to the
        // head; both addresses must stay fixed.
        return *static_cast<Parser*>(parser->data)->Head;
    }

    static int OnUrl(http_parser* parser, const char* at, std::size_t length)
    {
        Of(parser).FTarget.append(at, qsizetype(length));
        return 0;
    }

    static int OnHeaderField(http_parser* parser, const char* at, std::size_t length)
    {
        HttpRequestHead& head = Of(parser);
        // A name may come in several pieces; a new one starts after a value.
        if (head.FInValue || head.FHeaders.isEmpty())
            head.FHeaders.append(QPair<QByteArray, QByteArray>());
        // When "Ho" and "st" arrive in two reads, the second piece finds FInValue false and
        // extends the same entry to "host".
        head.FInValue = false;
        head.FHeaders.last().first.append(QByteArray(at, qsizetype(length)).toLower());
        return 0;
    }

    static int OnHeaderValue(http_parser* parser, const char* at, std::size_t length)
    {
        HttpRequestHead& head = Of(parser);
        head.FInValue = true;
        head.FHeaders.last().second.append(at, qsizetype(length));
        return 0;
    }

    static int OnHeadersComplete(http_parser* parser)
    {
        HttpRequestHead& head = Of(parser);
        head.FMethod = http_method_str(http_method(parser->method));
        head.FState = State::Complete;
        // Stop right at the head's end: what follows is not this parser's.
        http_parser_pause(parser, 1);
        return 0;
    }
};

HttpRequestHead::HttpRequestHead()
    : FParser(std::make_unique<Parser>())
{
    http_parser_init(&FParser->Http, HTTP_REQUEST);
    FParser->Http.data = FParser.get();
    FParser->Head = this;
    http_parser_settings_init(&FParser->Settings);
    FParser->Settings.on_url = &Parser::OnUrl;
    FParser->Settings.on_header_field = &Parser::OnHeaderField;
    FParser->Settings.on_header_value = &Parser::OnHeaderValue;
    FParser->Settings.on_headers_complete = &Parser::OnHeadersComplete;
}

HttpRequestHead::~HttpRequestHead() = default;

std::size_t HttpRequestHead::Feed(const char* data, std::size_t size)
{
    if (FState != State::Incomplete || size == 0)
        return 0;
    // The parser sees no more than the head may still take, so the limit holds however the
    // bytes are cut.
    const std::size_t allowed = std::min(size, MaxBytes - FBytes);
    const std::size_t parsed
        = http_parser_execute(&FParser->Http, &FParser->Settings, data, allowed);
    const http_errno error = HTTP_PARSER_ERRNO(&FParser->Http);
    if (!FRequestLine.endsWith('\n')) {
        // The request line is kept apart, up to its first line end, for the version check below. A
        // blank line sent ahead of it would be kept in its place and make the head Malformed.
        const QByteArrayView fed(data, qsizetype(allowed));
        const qsizetype lineEnd = fed.indexOf('\n');
        FRequestLine += lineEnd < 0 ? fed : fed.first(lineEnd + 1);
    }
    if (FState == State::Complete) {
        // Paused at the head's end, on its last byte, which the parser leaves uncounted.
        const std::size_t used = std::min(parsed + (error == HPE_PAUSED ? 1 : 0), allowed);
        FBytes += used;
        // The trimmed line has lost its CR LF, so its last 8 characters are the version.
        const QByteArray version = FRequestLine.trimmed().right(8);
        if (data[used - 1] != '\n' || (version != "HTTP/1.1" && version != "HTTP/1.0"))
            FState = State::Malformed;
        return used;
    }
    FBytes += parsed;
    // A parse error comes before the size check. A head that ends exactly on byte 8192 has already
    // returned as Complete above.
    if (error != HPE_OK)
        FState = State::Malformed;
    else if (FBytes >= MaxBytes)
        FState = State::TooLarge;
    return parsed;
}

QByteArray HttpRequestHead::Path() const
{
    const qsizetype query = FTarget.indexOf('?');
    return query < 0 ? FTarget : FTarget.left(query);
}

QByteArray HttpRequestHead::Header(const QByteArray& name) const
{
    const QByteArray key = name.toLower();
    QByteArray joined;
    bool found = false;
    for (const auto& [field, value] : FHeaders) {
        if (field != key)
            continue;
        // The separator depends on found, not on joined being empty, so an empty first value still
        // counts as a list item.
        if (found)
            joined += ", ";
        joined += value;
        found = true;
    }
    // A missing header and an empty one both give empty bytes; HasHeader tells them apart.
    return joined;
}

bool HttpRequestHead::HasHeader(const QByteArray& name) const
{
    const QByteArray key = name.toLower();
    return std::any_of(FHeaders.cbegin(), FHeaders.cend(),
                       [&](const auto& header) { return header.first == key; });
}

bool HttpRequestHead::HeaderHasToken(const QByteArray& name, const QByteArray& token) const
{
    const QByteArray wanted = token.toLower();
    // Header joins repeats with commas, so a token is found whichever of the repeated headers
    // carried it.
    const QList<QByteArray> items = Header(name).split(',');
    return std::any_of(items.cbegin(), items.cend(),
                       [&](const QByteArray& item) { return item.trimmed().toLower() == wanted; });
}
