#pragma once

#include "network/internal/LayerOnly.h"

#include <QByteArray>
#include <QList>
#include <QPair>

#include <cstddef>
#include <memory>

// The head of one HTTP/1.1 request, read from bytes that arrive in pieces of any size, on
// http-parser. Nothing after the head is read: no body and no second request, since a browser
// client sends one request per connection and then either reads the answer or upgrades.
// http-parser as Debian builds it is lenient (a head may end at CR and any byte, the version's
// letters go unchecked), so a head must also end at a line end and name HTTP/1.0 or HTTP/1.1.
class HttpRequestHead {
public:
    // The most a head may take, request line and every header with its line ends.
    static constexpr std::size_t MaxBytes = 8 * 1024;

    enum class State {
        Incomplete, // more bytes are needed
        Complete, // the head ended; the fields below are filled
        TooLarge, // MaxBytes went by without the head's end
        Malformed, // not an HTTP/1.x request head
    };

    HttpRequestHead();
    ~HttpRequestHead();
    HttpRequestHead(const HttpRequestHead&) = delete;
    HttpRequestHead& operator=(const HttpRequestHead&) = delete;

    // Reads what of the bytes belongs to the head and gives how many that was: all of them while
    // the head goes on, fewer when it ends inside them (the rest belongs to whatever follows),
    // none once the state is no longer Incomplete.
    std::size_t Feed(const char* data, std::size_t size);

    State Status() const { return FState; }
    // The method's name as sent ("GET"), the request target as sent ("/messages?x").
    const QByteArray& Method() const { return FMethod; }
    const QByteArray& Target() const { return FTarget; }
    // The target up to its query.
    QByteArray Path() const;
    // The value of a header by its name in any case, repeated headers joined with ", " as HTTP
    // allows; whether it was sent at all.
    QByteArray Header(const QByteArray& name) const;
    bool HasHeader(const QByteArray& name) const;
    // Whether a header's value, a comma-separated list, holds the token in any case ("Upgrade"
    // in "keep-alive, Upgrade").
    bool HeaderHasToken(const QByteArray& name, const QByteArray& token) const;

private:
    struct Parser;
    friend struct Parser;

    std::unique_ptr<Parser> FParser;
    State FState = State::Incomplete;
    std::size_t FBytes = 0; // of the head so far
    QByteArray FMethod;
    QByteArray FTarget;
    QList<QPair<QByteArray, QByteArray>> FHeaders; // names lower-cased
    bool FInValue = false;
    QByteArray FRequestLine; // up to its line end
};
