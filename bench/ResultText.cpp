// The result of a load as text: one field a line between the processes, JSON for the suite.

#include "LoadGenerator.h"

#include <cstdio>
#include <sstream>

namespace loadgen {

namespace {

// Escapes a field for the one-line text form.
std::string escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Doubling the backslash keeps a newline apart from a backslash that happens to be
        // followed by n: the first goes out as \n, the second as \\n, and unescape() can tell them
        // apart.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Undoes escape() in one pass from left to right. Replacing the pairs one kind at a time would
// misread \\n, which has to become a backslash and an n, not a backslash and a newline.
std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has no partner, so it is kept as it stands.
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out += text[i] == 'n' ? '\n' : text[i];
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// clang-format off
#define LOADGEN_FIELDS(X) \
    X(ok) \
    X(failureCount) \
    X(clients) \
    X(connected) \
    X(connectSeconds) \
    X(acceptedSeconds) \
    X(listenBacklog) \
    X(probeSeconds) \
    X(probeComplete) \
    X(expectedDeliveries) \
    X(deliveries) \
    X(messagesFinished) \
    X(messagesSent) \
    X(relaySeconds) \
    X(generatorBusy) \
    X(deliveriesPerSecond) \
    X(receivedMegabytesPerSecond) \
    X(bytesReceived) \
    X(fragments) \
    X(emptyFragments) \
    X(longestFragment) \
    X(corruptLines) \
    X(missingMessages) \
    X(disorderedMessages) \
    X(stalledReaders) \
    X(stalledClosed) \
    X(stalledComplete) \
    X(stalledBytes) \
    X(stalledFewestBytes) \
    X(stalledMostBytes) \
    X(handshakesPerSecond) \
    X(resumedHandshakes) \
    X(sessionOffered) \
    X(knocks) \
    X(closedByRelay) \
    X(timedOut)
// clang-format on

std::string Serialize(const Result& r)
{
    std::ostringstream out;
    // 17 significant digits are enough for an IEEE double to survive the trip through text
    // unchanged.
    out.precision(17);
// The member's own name becomes the key, and Deserialize() expands the same list, so a field added
// to LOADGEN_FIELDS is both written and read.
#define LOADGEN_WRITE(name) out << #name << '=' << r.name << '\n';
    LOADGEN_FIELDS(LOADGEN_WRITE)
#undef LOADGEN_WRITE
    out << "fanOut.count=" << r.fanOut.count << '\n';
    out << "fanOut.medianMs=" << r.fanOut.medianMs << '\n';
    out << "fanOut.p99Ms=" << r.fanOut.p99Ms << '\n';
    out << "fanOut.maxMs=" << r.fanOut.maxMs << '\n';
    out << "endedBy=" << escape(r.endedBy) << '\n';
    // The key repeats, one line a failure; the reader appends them in the order written here.
    for (const std::string& failure : r.failures)
        out << "failure=" << escape(failure) << '\n';
    return out.str();
}

std::string JsonText(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string ToJson(const Result& r)
{
    std::ostringstream out;
    out.precision(10);
    out << '{';
// Each field ends with a comma, which is valid only because fanOut follows the list.
#define LOADGEN_JSON(name) out << '"' << #name << "\":" << r.name << ',';
    LOADGEN_FIELDS(LOADGEN_JSON)
#undef LOADGEN_JSON
    out << "\"fanOut\":{\"count\":" << r.fanOut.count << ",\"medianMs\":" << r.fanOut.medianMs
        << ",\"p99Ms\":" << r.fanOut.p99Ms << ",\"maxMs\":" << r.fanOut.maxMs << "},";
    out << "\"endedBy\":" << JsonText(r.endedBy) << ",\"failures\":[";
    for (size_t i = 0; i < r.failures.size(); ++i)
        out << (i ? "," : "") << JsonText(r.failures[i]);
    out << "]}";
    return out.str();
}

namespace {
// Parses by the field's own type. An empty value leaves a numeric field as it was.
template <class T> void readField(const std::string& value, T& field)
{
    std::istringstream in(value);
    in >> field;
}
} // namespace

// Overwrites the fields it finds but appends to r.failures, so r should start out fresh. Returns
// true once a line holds '=', even if its key is unknown.
bool Deserialize(const std::string& text, Result& r)
{
    std::istringstream in(text);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        // Only the first '=' splits, so failure=a=b yields the value a=b.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        any = true;
// The continue must reach the while loop, so this body can't be wrapped in the usual do-while(0).
#define LOADGEN_READ(name)                                                                         \
    if (key == #name) {                                                                            \
        readField(value, r.name);                                                                  \
        continue;                                                                                  \
    }
        LOADGEN_FIELDS(LOADGEN_READ)
#undef LOADGEN_READ
        if (key == "fanOut.count")
            readField(value, r.fanOut.count);
        else if (key == "fanOut.medianMs")
            readField(value, r.fanOut.medianMs);
        else if (key == "fanOut.p99Ms")
            readField(value, r.fanOut.p99Ms);
        else if (key == "fanOut.maxMs")
            readField(value, r.fanOut.maxMs);
        else if (key == "endedBy")
            r.endedBy = unescape(value);
        else if (key == "failure")
            r.failures.push_back(unescape(value));
    }
    return any;
}

} // namespace loadgen
