#pragma once

// Over TLS a client is the relay's client only once the relay has finished its side of the
// handshake, which may come after the client's side is done: a line sent then would miss it.
// So before the probe, client 0 sends short knock lines ("knock" and four letters counting
// them), one at a time, until every receiver has the last one sent; what a receiver got until
// then is nothing but knocks, and is dropped. The knocks stop, nothing else is on its way, and
// every receiver's stream begins clean at the probe. Read on the main thread only.

#include <cstdint>
#include <string>
#include <vector>

namespace loadgen {

class Admission {
public:
    // The receivers are firstReceiver .. clients - 1 (client 0 gets its own knocks back from a
    // relay that sends a sender its own lines).
    Admission(int clients, int firstReceiver);

    // Whether the knocks are on: from the first until every receiver has the last.
    bool on() const { return FOn; }
    void start() { FOn = true; }
    void stop() { FOn = false; }
    // The next knock's text; false when the count has run out.
    bool nextKnock(std::string& text);
    int knocksSent() const { return FSent; }
    // Bytes receiver i got while the knocks were on.
    void consume(int i, const char* data, size_t length);
    // Every receiver has the last knock sent.
    bool complete() const;

private:
    struct Seen {
        std::string tail; // the last bytes before the next line feed
        int knock = 0; // the latest knock seen whole
    };
    int FFirstReceiver;
    bool FOn = false;
    int FSent = 0;
    std::vector<Seen> FSeen;
};

} // namespace loadgen
