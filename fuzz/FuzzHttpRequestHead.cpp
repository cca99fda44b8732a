// The web port's request head: the input's first byte chooses how the rest is cut into pieces,
// and the head fed in those pieces must read exactly as the head fed whole: the same state, the
// same number of bytes taken, the same method, target and headers, and the same answer. Every
// answer must be a whole HTTP response that says how long it is, and every one but the upgrade
// must say that it closes; the head never takes more than 8 KiB.
#include "network/internal/HttpRequestHead.h"
#include "network/internal/HttpRouter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void Check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "request head differs: %s\n", what);
        std::abort();
    }
}

const HttpSite& Site()
{
    static const HttpSite site = [] {
        HttpSite made;
        made.AllowedOrigins = {"https://allowed.example"};
        made.Page.insert("/", {"text/html; charset=utf-8", "<!doctype html><title>t</title>"});
        made.Page.insert("/page.js", {"text/javascript; charset=utf-8", "\"use strict\";"});
        return made;
    }();
    return site;
}

// Pieces whose sizes cycle through 1 to the seed's low bits plus one.
std::size_t FeedInPieces(HttpRequestHead& head, const char* data, std::size_t size,
                         std::uint8_t seed)
{
    const std::size_t longest = std::size_t(seed % 32) + 1;
    std::size_t taken = 0;
    std::size_t piece = 1;
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = std::min(piece, size - at);
        const std::size_t used = head.Feed(data + at, length);
        Check(used <= length, "took more than it was given");
        taken += used;
        at += length;
        piece = piece % longest + 1;
    }
    return taken;
}

void CheckAnswer(const HttpAnswer& answer)
{
    const QByteArray& bytes = answer.Bytes;
    Check(bytes.startsWith("HTTP/1.1 " + QByteArray::number(answer.Status) + ' '),
          "the status line");
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    Check(end > 0, "an answer without the end of its head");
    const QByteArray head = bytes.left(end + 2);
    if (answer.Upgrades()) {
        Check(end + 4 == bytes.size(), "a body after the upgrade");
        Check(head.contains("\r\nSec-WebSocket-Accept: "), "an upgrade without its key");
        return;
    }
    Check(head.contains("\r\nConnection: close\r\n"), "an answer that does not say it closes");
    Check(
        head.contains("\r\nContent-Length: " + QByteArray::number(bytes.size() - end - 4) + "\r\n"),
        "an answer whose length is not its body's");
    Check(answer.Refusal.isEmpty() == (answer.Status != 403), "a refusal without its reason");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t length = size - 1;

    HttpRequestHead whole;
    const std::size_t takenWhole = whole.Feed(bytes, length);
    HttpRequestHead cut;
    const std::size_t takenCut = FeedInPieces(cut, bytes, length, data[0]);

    Check(whole.Status() == cut.Status(), "the state");
    Check(takenWhole == takenCut, "the bytes taken");
    Check(takenWhole <= HttpRequestHead::MaxBytes, "a head over 8 KiB");
    if (whole.Status() == HttpRequestHead::State::TooLarge)
        Check(length >= HttpRequestHead::MaxBytes, "too large before 8 KiB");
    if (whole.Status() == HttpRequestHead::State::Incomplete) {
        Check(takenWhole == length, "an unfinished head that left bytes");
        return 0;
    }
    if (whole.Status() == HttpRequestHead::State::Complete) {
        Check(bytes[takenWhole - 1] == '\n', "a head that did not end at a line end");
        Check(whole.Method() == cut.Method() && whole.Target() == cut.Target(), "the request line");
        for (const char* name : {"Host", "Origin", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                 "Sec-WebSocket-Version"})
            Check(whole.Header(name) == cut.Header(name), "a header");
    }
    const HttpAnswer answer = HttpRouter::Answer(whole, Site());
    Check(answer.Bytes == HttpRouter::Answer(cut, Site()).Bytes, "the answer");
    CheckAnswer(answer);
    return 0;
}
