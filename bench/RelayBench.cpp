// relay_bench: the same load against our program (its real window, offscreen, in this process)
// and against `ncat --broker`, with every byte verified and the figures side by side.
//
//   relay_bench [--shape NAME] [--clients N] [--senders S] [--messages M] [--size B]
//               [--window W] [--hold SECONDS] [--stall-readers] [--relay ours|ncat|both]
//               [--target PORT | --target-pid PID] [--format prefixed|raw] [--json PATH]
//               [--transport plain|tls] [--resume] [--handshakes-only] [--partial-mark N]

#include "ChildProcesses.h"
#include "LoadGenerator.h"
#include "OurRelay.h"
#include "RelayWatch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Everything the command line decides, filled in by parse(). Once a target port or process is
// given, the ours and ncat switches have no effect, because main() then runs the load against that
// target alone.
struct BenchOptions {
    loadgen::Options load;
    std::string shape = "default";
    bool ours = true;
    bool ncat = true;
    std::string ncatProgram = "ncat";
    // A relay already running, no window, no ncat: at this port, or at the port this process
    // listens on (whose memory is then watched as well).
    int targetPort = 0;
    // When a port is given as well, that port is used as it stands and the process is only
    // watched.
    int targetPid = 0;
    std::string targetName;
    loadgen::RelayFormat targetFormat = loadgen::RelayFormat::PrefixedToAll;
    std::string jsonPath;
    int ioThreads = 0; // ours: 0 keeps the server's default
};

// The loads the benchmark knows by name; the options after --shape change single numbers.
struct Shape {
    const char* name;
    const char* what;
    int clients;
    int senders;
    int messages;
    int size;
    // Unfinished messages allowed per sender; a message is finished once its last receiver has all
    // of it.
    int window;
    double holdSeconds;
    bool stallReaders;
    // The last three members have defaults, so a row of the table may leave them out; a row that
    // sets the transport must spell out the two before it.
    bool handshakesOnly = false;
    int connectConcurrency = 64;
    loadgen::TransportKind transport = loadgen::TransportKind::Plain;
};
// The default load makes 20 x 50 x 200 = 200,000 deliveries at a relay that also sends to the
// sender, and 20 x 50 x 199 = 199,000 at one that leaves the sender out. In "stalled" the 1,001
// clients are one sender and 1,000 readers that stop.
const Shape kShapes[] = {
    {"default", "200 clients, 20 senders x 50 x 64 B, 8 unfinished each", 200, 20, 50, 64, 8, 0,
     false},
    {"bulk", "50 clients, 1 sender x 5,000 x 64 B, 64 unfinished", 50, 1, 5000, 64, 64, 0, false},
    {"fan-out", "1,000 clients, 1 sender x 200 x 64 B, 8 unfinished", 1000, 1, 200, 64, 8, 0,
     false},
    // The same over WebSocket, against a relay's web port (--target).
    {"ws-fan-out", "1,000 WebSocket clients, 1 sender x 200 x 64 B, 8 unfinished", 1000, 1, 200, 64,
     8, 0, false, false, 64, loadgen::TransportKind::WebSocket},
    {"chat", "100 clients, 10 senders x 2,000 x 64 B, 8 unfinished each", 100, 10, 2000, 64, 8, 0,
     false},
    {"broadcast", "10,000 clients, 1 sender x 1 x 64 B", 10000, 1, 1, 64, 1, 0, false},
    {"idle", "1,000 clients connected and held idle for 10 s", 1000, 0, 0, 64, 1, 10, false},
    {"stalled", "1,000 clients that stop reading, 1 sender x 8 MiB (2,048 x 4 KiB)", 1001, 1, 2048,
     4096, 1, 0, true},
    // For a room of relays (--targets, one sender on each of four) against one relay with all
    // the clients: bench/room.py runs both.
    {"room", "1,000 clients, 4 senders x 1,000 x 64 B, 8 unfinished each", 1000, 4, 1000, 64, 8, 0,
     false},
    // One client streaming to a few: 80 MiB in 4 KiB writes.
    {"stream", "4 clients, 1 sender x 20,000 x 4 KiB, 16 unfinished", 4, 1, 20000, 4096, 16, 0,
     false},
    // Each client closes as soon as its handshake is done (with --transport tls).
    {"handshakes", "2,000 clients through their handshakes, 50 at a time", 2000, 0, 0, 64, 1, 0,
     false, true, 50},
};

// Names must match exactly. Null means there is no such shape, which parse() turns into a usage
// error; a pointer that is returned stays valid, as the table lives as long as the program.
const Shape* findShape(const std::string& name)
{
    for (const Shape& shape : kShapes)
        if (name == shape.name)
            return &shape;
    return nullptr;
}

// Overwrites every number a shape describes, including those set by earlier options: "--clients
// 300 --shape bulk" runs 50 clients, "--shape bulk --clients 300" runs 300. The deadline, the
// quiet limit, the receiver threads and the partial mark are not part of a shape and keep their
// values.
void applyShape(const Shape& shape, loadgen::Options& load)
{
    load.clients = shape.clients;
    load.senders = shape.senders;
    load.messages = shape.messages;
    load.messageSize = shape.size;
    load.window = shape.window;
    load.holdSeconds = shape.holdSeconds;
    load.stallReaders = shape.stallReaders;
    load.handshakesOnly = shape.handshakesOnly;
    load.connectConcurrency = shape.connectConcurrency;
    // A plain shape leaves the transport alone, so "--transport tls --shape handshakes" still uses
    // TLS.
    if (shape.transport != loadgen::TransportKind::Plain)
        load.transport = shape.transport;
}

// Printed for --help and after a bad option alike. The defaults quoted here are only text: a
// default changed in the options has to be changed here by hand.
const char* const kUsage
    = "usage: relay_bench [options]\n"
      "  --shape NAME             a named load: default, bulk, fan-out, chat, broadcast, idle,\n"
      "                           stalled, room, stream, handshakes (the options after it\n"
      "                           change single numbers)\n"
      "  --clients N              clients connected at once (default 200)\n"
      "  --senders S              clients that send, the first S (default 20)\n"
      "  --messages M             messages per sender (default 50)\n"
      "  --size B                 bytes per message, line feed included (default 64, 8..4096)\n"
      "  --window W               unfinished messages a sender may have (default 8)\n"
      "  --connect-concurrency C  connects in progress at once (default 64)\n"
      "  --receiver-threads T     the load generator's threads that read and check (default 4)\n"
      "  --deadline SECONDS       limit for each relay's whole run (default 40)\n"
      "  --quiet SECONDS          give up when nothing arrives for this long (default 5)\n"
      "  --hold SECONDS           keep every client connected and idle this long at the end\n"
      "  --stall-readers          all but the senders stop reading until the senders have\n"
      "                           their own messages back (prefixed relays only)\n"
      "  --relay ours|ncat|both   which relays to run (default both)\n"
      "  --io-threads N           ours: the threads that write to the clients (default: the\n"
      "                           program's, one per core up to 8; 1: the window's alone)\n"
      "  --ncat PROGRAM           the ncat to run (default ncat on PATH)\n"
      "  --broadcast              the same as --shape broadcast\n"
      "  --target PORT            only the load, against a relay at 127.0.0.1:PORT\n"
      "  --targets P1,P2,...      only the load, against relays that share one conversation\n"
      "                           (a room): client i to the port i modulo their number\n"
      "  --target-pid PID         only the load, against the port process PID listens on,\n"
      "                           watching its memory\n"
      "  --name TEXT              the title of that relay's column\n"
      "  --format prefixed|raw    how that relay relays (default prefixed)\n"
      "  --json PATH              also write the results to PATH as JSON\n"
      "  --transport plain|tls|websocket\n"
      "                           how the clients speak to the relay (default plain; tls and\n"
      "                           websocket, to a web port, only with --target or --target-pid)\n"
      "  --handshakes-only        each client closes once its handshake is done: handshakes/s\n"
      "  --resume                 tls: every client offers the session a first connection got\n"
      "  --partial-mark N         measure the relay's memory at N clients too, and the growth\n"
      "                           from there to all of them per client\n";

// With a problem, the message and the help go to stderr and the exit code is 2; with null, the
// help goes to stdout and the code is 0. It never returns, so callers need no error path of their
// own. It is called only while the options are being read and checked, before any relay or
// generator has been started.
[[noreturn]] void usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "relay_bench: %s\n", problem);
    std::fputs(kUsage, problem ? stderr : stdout);
    std::exit(problem ? 2 : 0);
}

// Reads a whole number from 0 to 1,000,000,000 or ends the program through usage(). Zero is
// accepted, since loads without senders need it; options with a narrower range check it after the
// call.
int number(const char* text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // An empty text leaves end at its start, and "12k" leaves it at the 'k', so both are refused.
    // The upper bound keeps the value within a 32-bit int for the cast below.
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1000000000)
        usage((std::string("bad value for ") + option).c_str());
    return int(value);
}

// Reads seconds, above 0 and up to 3600, with fractions allowed: "0.5" passes, "0" and "5s" do
// not.
double decimal(const char* text, const char* option)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Written as a negated comparison so that "nan", which strtod accepts, is refused too. An
    // overflowing number comes back as infinity and fails the upper bound.
    if (end == text || *end != '\0' || !(value > 0) || value > 3600)
        usage((std::string("bad value for ") + option).c_str());
    return value;
}

// The options that set one number of the load.
const std::map<std::string, int loadgen::Options::*> kCountOptions = {
    {"--clients", &loadgen::Options::clients},
    {"--senders", &loadgen::Options::senders},
    {"--messages", &loadgen::Options::messages},
    {"--size", &loadgen::Options::messageSize},
    {"--window", &loadgen::Options::window},
    {"--connect-concurrency", &loadgen::Options::connectConcurrency},
    {"--receiver-threads", &loadgen::Options::receiverThreads},
    {"--partial-mark", &loadgen::Options::partialMarkAt},
};
// These go through decimal(), so none of them can be set to 0 from the command line.
const std::map<std::string, double loadgen::Options::*> kSecondsOptions = {
    {"--deadline", &loadgen::Options::deadlineSeconds},
    {"--quiet", &loadgen::Options::quietSeconds},
    {"--hold", &loadgen::Options::holdSeconds},
};

// Goes through the arguments once, left to right, so a later option overrides an earlier one.
// Names found in the two tables are stored through member pointers; the others are handled one by
// one. Whatever is unknown or malformed ends the program in usage(), so a returned value has
// passed the checks made here.
BenchOptions parse(int argc, char** argv)
{
    BenchOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string inlineValue;
        bool hasInline = false;
        // Splits at the first '=' only: "--json=a=b.json" becomes the name "--json" and the value
        // "a=b.json".
        if (const size_t equals = name.find('='); equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
            hasInline = true;
        }
        // Gives the inline value if there is one, else takes the next argument and moves i past
        // it. Call it once per option, as a second call would swallow the argument after the
        // value. An inline value lives only until the next round of the loop, so it must be copied
        // or parsed at once.
        const auto value = [&]() -> const char* {
            if (hasInline)
                return inlineValue.c_str();
            if (i + 1 >= argc)
                usage(("missing value for " + name).c_str());
            return argv[++i];
        };
        if (name == "--help" || name == "-h")
            usage(nullptr);
        else if (const auto count = kCountOptions.find(name); count != kCountOptions.end())
            o.load.*count->second = number(value(), name.c_str());
        else if (const auto seconds = kSecondsOptions.find(name); seconds != kSecondsOptions.end())
            o.load.*seconds->second = decimal(value(), name.c_str());
        else if (name == "--ncat")
            o.ncatProgram = value();
        else if (name == "--broadcast" || name == "--shape") {
            // The shape's name is kept as well, because the table's title and the JSON both show
            // it.
            o.shape = name == "--shape" ? value() : "broadcast";
            const Shape* shape = findShape(o.shape);
            if (!shape)
                usage(("unknown shape " + o.shape).c_str());
            applyShape(*shape, o.load);
        } else if (name == "--stall-readers")
            o.load.stallReaders = true;
        else if (name == "--handshakes-only")
            o.load.handshakesOnly = true;
        else if (name == "--resume")
            o.load.resume = true;
        else if (name == "--transport") {
            const std::string which = value();
            if (which != "plain" && which != "tls" && which != "websocket")
                usage("--transport takes plain, tls or websocket");
            o.load.transport = which == "tls" ? loadgen::TransportKind::Tls
                : which == "websocket"        ? loadgen::TransportKind::WebSocket
                                              : loadgen::TransportKind::Plain;
        } else if (name == "--json")
            o.jsonPath = value();
        else if (name == "--name")
            o.targetName = value();
        else if (name == "--io-threads") {
            // The default of 0 means "leave the server's setting", which is why 0 is refused as an
            // explicit value.
            o.ioThreads = number(value(), "--io-threads");
            if (o.ioThreads < 1 || o.ioThreads > 64)
                usage("--io-threads takes a number from 1 to 64");
        } else if (name == "--target-pid")
            o.targetPid = number(value(), "--target-pid");
        else if (name == "--relay") {
            const std::string which = value();
            if (which != "ours" && which != "ncat" && which != "both")
                usage("--relay takes ours, ncat or both");
            // Each choice excludes only the other relay, so "both" leaves the two switches on.
            o.ours = which != "ncat";
            o.ncat = which != "ours";
        } else if (name == "--target") {
            o.targetPort = number(value(), "--target");
            if (o.targetPort < 1 || o.targetPort > 65535)
                usage("--target takes a port from 1 to 65535");
        } else if (name == "--targets") {
            std::string list = value();
            // The condition is <= so that an empty last piece is looked at and refused. For
            // "7001,7002" the pieces start at 0 and 5; after the second, from is 10, past the
            // length of 9, and the loop ends. "7001," leaves an empty piece at 5, which number()
            // rejects.
            for (size_t from = 0; from <= list.size();) {
                const size_t comma = std::min(list.find(',', from), list.size());
                const int port = number(list.substr(from, comma - from).c_str(), "--targets");
                if (port < 1 || port > 65535)
                    usage("--targets takes ports from 1 to 65535");
                o.load.ports.push_back(uint16_t(port));
                from = comma + 1;
            }
            // The list has at least one port here, since an empty one ends in usage(). Setting the
            // single port makes main() choose the target run.
            o.targetPort = o.load.ports.front();
        } else if (name == "--format") {
            const std::string which = value();
            if (which != "prefixed" && which != "raw")
                usage("--format takes prefixed or raw");
            o.targetFormat = which == "prefixed" ? loadgen::RelayFormat::PrefixedToAll
                                                 : loadgen::RelayFormat::RawToOthers;
        } else {
            usage(("unknown option " + name).c_str());
        }
    }
    return o;
}

// Formats with a fixed number of decimals: fixed(12.34, 1) gives "12.3". Text longer than the
// buffer would be cut off, not written past its end.
std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Rounds a figure from zero up to a whole number and separates its thousands: 1234567.6 becomes
// "1234568" and then "1,234,568".
std::string grouped(double value)
{
    const std::string digits = std::to_string(int64_t(value + 0.5));
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, this one included, are a multiple of
        // three. With seven digits that is at i = 1 (6 left) and i = 4 (3 left); i = 0 is excluded
        // so that "123" gets no leading comma.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

bool prefixed(const RelayRun& run)
{
    return run.format == loadgen::RelayFormat::PrefixedToAll;
}

// Collects all labels and cells as text first, then measures the columns, then prints, because a
// column's width depends on its longest cell. The footnotes and each run's notes and failures
// follow the table.
void printTable(const BenchOptions& options, const std::vector<RelayRun>& runs)
{
    const loadgen::Options& o = options.load;
    std::printf(
        "\nrelay_bench %s: %d clients (127.0.0.2 ..), %d senders x %d messages of %d bytes, "
        "at most %d unfinished per sender%s\n\n",
        options.shape.c_str(), o.clients, o.senders, o.messages, o.messageSize, o.window,
        o.stallReaders ? ", the others stop reading" : "");

    std::vector<std::string> labels;
    // One list of cells per run. Entry n of each list belongs to label n, so whatever adds a label
    // must add exactly one cell to every run, or the printing loop would index past a list's end.
    std::vector<std::vector<std::string>> cells(runs.size());
    // Adds one label and its cell for each run. A run without a result shows "-", so the cell
    // functions may read the result without checking for it. They all return std::string, as both
    // sides of the choice need one type.
    const auto row = [&](const std::string& label, const auto& cell) {
        labels.push_back(label);
        for (size_t c = 0; c < runs.size(); ++c)
            cells[c].push_back(runs[c].haveResult ? cell(runs[c]) : std::string("-"));
    };
    using R = const RelayRun&;
    row("asked to do", [](R r) { return std::string(prefixed(r) ? "(a)" : "(b)"); });
    row("clients connected", [](R r) {
        return std::to_string(r.result.connected) + " / " + std::to_string(r.result.clients);
    });
    row("relay's accept queue limit", [](R r) {
        return r.result.listenBacklog > 0 ? std::to_string(r.result.listenBacklog)
                                          : std::string("unknown");
    });
    // A time is shown only when every client connected; with some missing it would not be the time
    // for N clients.
    row("time to connect N clients", [](R r) {
        return r.result.connected == r.result.clients
            ? fixed(r.result.connectSeconds * 1000, 1) + " ms"
            : std::string("incomplete");
    });
    // A time of 0 stands for no measurement and is shown as "-".
    row("... and all accepted", [](R r) {
        return r.result.acceptedSeconds > 0 ? fixed(r.result.acceptedSeconds * 1000, 1) + " ms"
                                            : std::string("-");
    });
    row("probe line reached all", [](R r) {
        return r.result.probeComplete ? fixed(r.result.probeSeconds * 1000, 1) + " ms"
                                      : std::string("NO");
    });
    row("deliveries done / expected", [](R r) {
        return grouped(double(r.result.deliveries)) + " / "
            + grouped(double(r.result.expectedDeliveries));
    });
    row("messages finished / sent", [](R r) {
        return grouped(double(r.result.messagesFinished)) + " / "
            + grouped(double(r.result.messagesSent));
    });
    row("relay phase", [](R r) { return fixed(r.result.relaySeconds * 1000, 1) + " ms"; });
    row("deliveries per second", [](R r) { return grouped(r.result.deliveriesPerSecond); });
    // The figure is a fraction and is shown as a percentage: 0.85 becomes "85 %".
    row("load generator's CPU", [](R r) { return fixed(r.result.generatorBusy * 100, 0) + " %"; });
    row("received MB/s", [](R r) { return fixed(r.result.receivedMegabytesPerSecond, 1); });
    // Without a finished message to measure there is no median or maximum, so zeros are not
    // printed as if they were times.
    row("fan-out ms median/p99/max", [](R r) {
        if (r.result.fanOut.count == 0)
            return std::string("-");
        return fixed(r.result.fanOut.medianMs, 2) + " / " + fixed(r.result.fanOut.p99Ms, 2) + " / "
            + fixed(r.result.fanOut.maxMs, 2);
    });
    // Fragments exist only where each read gets a prefix; the next row is its counterpart for raw
    // relays, so a run has figures in one of the two and "n/a" in the other.
    row("fragments, longest, empty", [](R r) {
        if (!prefixed(r))
            return std::string("n/a");
        return grouped(double(r.result.fragments)) + ", " + std::to_string(r.result.longestFragment)
            + " B, " + std::to_string(r.result.emptyFragments);
    });
    row("corrupt/missing/disordered", [](R r) {
        if (prefixed(r))
            return std::string("n/a");
        return std::to_string(r.result.corruptLines) + " / "
            + std::to_string(r.result.missingMessages) + " / "
            + std::to_string(r.result.disorderedMessages);
    });
    // These rows, and the handshake rows below, appear only when the load asks for that behaviour.
    if (o.stallReaders) {
        row("stalled readers closed / whole", [](R r) {
            return std::to_string(r.result.stalledClosed) + " / "
                + std::to_string(r.result.stalledComplete) + " of "
                + std::to_string(r.result.stalledReaders);
        });
        row("stalled readers got (a prefix)", [](R r) {
            return fixed(double(r.result.stalledBytes) / 1048576, 1) + " MiB, "
                + fixed(double(r.result.stalledFewestBytes) / 1024, 0) + " - "
                + fixed(double(r.result.stalledMostBytes) / 1024, 0) + " KiB each";
        });
    }
    if (o.handshakesOnly) {
        row("handshakes per second", [](R r) { return grouped(r.result.handshakesPerSecond); });
        row("resumed / session offered", [](R r) {
            return grouped(double(r.result.resumedHandshakes))
                + (r.result.sessionOffered ? " / yes" : " / no");
        });
    }
    row("closed by the relay", [](R r) { return std::to_string(r.result.closedByRelay); });
    row("ended by", [](R r) { return r.result.endedBy; });
    // Figures only one relay has, such as our server's own counters.
    std::vector<std::string> extraLabels;
    // Gathers the labels in the order they first appear, each one once, so that a figure two runs
    // share lands on one line.
    for (const RelayRun& run : runs)
        for (const auto& [label, value] : run.extras)
            if (std::find(extraLabels.begin(), extraLabels.end(), label) == extraLabels.end())
                extraLabels.push_back(label);
    for (const std::string& label : extraLabels) {
        labels.push_back(label);
        for (size_t c = 0; c < runs.size(); ++c) {
            // "n/a" marks a run that never reported this figure. These cells bypass row(), so they
            // are shown even for a run that has no result.
            std::string cell = "n/a";
            for (const auto& [name, value] : runs[c].extras)
                if (name == label)
                    cell = value;
            cells[c].push_back(cell);
        }
    }
    // Also outside row(): a run without a result still needs a verdict instead of "-".
    labels.push_back("verdict");
    for (size_t c = 0; c < runs.size(); ++c)
        cells[c].push_back(runs[c].Passed() ? "PASS" : "FAIL");

    size_t labelWidth = 0;
    for (const auto& label : labels)
        labelWidth = std::max(labelWidth, label.size());
    std::vector<size_t> widths;
    for (size_t c = 0; c < runs.size(); ++c) {
        // A column starts at the width of its title, so a long name is not cut by short cells.
        size_t width = runs[c].name.size();
        for (const auto& cell : cells[c])
            width = std::max(width, cell.size());
        widths.push_back(width);
    }
    std::printf("%-*s", int(labelWidth), "");
    for (size_t c = 0; c < runs.size(); ++c)
        std::printf(" | %-*s", int(widths[c]), runs[c].name.c_str());
    std::printf("\n");
    // Each printed line takes the same index from the labels and from every column. The "*" in the
    // format takes the width from the argument before the text, and "-" pads on the right.
    for (size_t line = 0; line < labels.size(); ++line) {
        std::printf("%-*s", int(labelWidth), labels[line].c_str());
        for (size_t c = 0; c < runs.size(); ++c)
            std::printf(" | %-*s", int(widths[c]), cells[c][line].c_str());
        std::printf("\n");
    }

    std::printf("\n(a) every read of at most 255 bytes relayed as \"<sender address>: <bytes>\" "
                "to all N clients, the sender included\n"
                "(b) raw bytes, read up to 8 KiB at a time, relayed to the N-1 other clients, "
                "no prefix\n"
                "A delivery is one message complete and in order at one receiver; fan-out "
                "latency runs from the sender's\nwrite to the moment its last receiver had the "
                "whole message, as seen by the load generator.\n");

    for (const RelayRun& r : runs) {
        // A run with neither notes nor failures gets no section of its own.
        if (r.notes.empty() && r.result.failures.empty())
            continue;
        std::printf("\n%s:\n", r.name.c_str());
        for (const auto& note : r.notes)
            std::printf("  %s\n", note.c_str());
        for (const auto& failure : r.result.failures)
            std::printf("  %s\n", failure.c_str());
        // The list can hold fewer failures than were counted; the total is then printed after
        // those shown.
        if (r.result.failureCount > int64_t(r.result.failures.size()))
            std::printf("  ... %lld failures in all\n",
                        static_cast<long long>(r.result.failureCount));
    }
    // Pushes the whole table out now, before anything else is written to stderr.
    std::fflush(stdout);
}

// Writes the load and every run as a single JSON object. Names, labels and notes go through
// JsonText() for quoting, while numbers are streamed as they are, which makes stallReaders a 0 or
// 1 where the fields of a run use true and false.
bool writeJson(const BenchOptions& options, const std::vector<RelayRun>& runs)
{
    const loadgen::Options& o = options.load;
    std::ofstream out(options.jsonPath);
    out << "{\"shape\":" << loadgen::JsonText(options.shape)
        << ",\"load\":{\"clients\":" << o.clients << ",\"senders\":" << o.senders
        << ",\"messages\":" << o.messages << ",\"size\":" << o.messageSize
        << ",\"window\":" << o.window << ",\"holdSeconds\":" << o.holdSeconds
        << ",\"stallReaders\":" << o.stallReaders << "},\"runs\":[";
    for (size_t i = 0; i < runs.size(); ++i) {
        const RelayRun& run = runs[i];
        out << (i ? "," : "") << "{\"name\":" << loadgen::JsonText(run.name)
            << ",\"format\":" << (prefixed(run) ? "\"prefixed\"" : "\"raw\"")
            << ",\"passed\":" << (run.Passed() ? "true" : "false")
            << ",\"haveResult\":" << (run.haveResult ? "true" : "false")
            << ",\"result\":" << loadgen::ToJson(run.result) << ",\"figures\":{";
        // Tracks the comma by a flag, since the loop over the figures has no index to compare with
        // 0.
        bool first = true;
        for (const auto& [key, value] : run.figures) {
            out << (first ? "" : ",") << loadgen::JsonText(key) << ':' << value;
            first = false;
        }
        out << "},\"notes\":[";
        for (size_t n = 0; n < run.notes.size(); ++n)
            out << (n ? "," : "") << loadgen::JsonText(run.notes[n]);
        out << "]}";
    }
    out << "]}\n";
    // The flush forces buffered text out, so a full disk shows up here. A file that could not be
    // opened ends here as well, as the stream stays in its failed state through all the writes.
    return bool(out.flush());
}

// The load against a relay that runs already; when its process is known, its memory is watched.
RelayRun runAgainstTarget(BenchOptions& options)
{
    RelayRun run;
    run.format = options.targetFormat;
    run.name = options.targetName;
    std::unique_ptr<RelayWatch> watch;
    // Without a process there is no watch, and the run holds only what the load generator itself
    // measured.
    if (options.targetPid > 0) {
        const pid_t pid = pid_t(options.targetPid);
        // Waits for a relay that is still starting: up to 200 tries with 50 ms between them, about
        // 10 seconds. With a port given on the command line the loop does not run at all.
        for (int attempt = 0; attempt < 200 && options.targetPort == 0; ++attempt) {
            options.targetPort = ListeningPort(pid);
            if (options.targetPort == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Returns before any load is run; the note explains the empty column in the table.
        if (options.targetPort == 0) {
            run.notes.push_back("process " + std::to_string(pid) + " listens on no port");
            return run;
        }
        watch = std::make_unique<RelayWatch>(pid);
        // Between the clients' memory at two counts, a moment for the relay to finish its side
        // of the last handshakes and give back what it no longer needs.
        const bool settle = options.load.partialMarkAt > 0;
        // The function refers to the local watch and stays in the options after this method
        // returns, so the load must not be run from these options again.
        options.load.onMark = [&, settle](const std::string& name) {
            // Only the two marks that are compared get the pause of a second, and only if a
            // partial mark was asked for; other loads run without delay.
            if (settle && (name == "partial" || name == "loaded"))
                std::this_thread::sleep_for(std::chrono::seconds(1));
            watch->Mark(name);
        };
    }
    // The port is known by now, also when it had to be found through the process, so it can serve
    // as the title.
    if (run.name.empty())
        run.name = "127.0.0.1:" + std::to_string(options.targetPort)
            + (options.load.ports.size() > 1 ? " and more" : "");
    options.load.port = uint16_t(options.targetPort);
    options.load.format = options.targetFormat;
    // The load runs inside this process here, not in a forked generator, and the call returns only
    // when it is over.
    run.result = loadgen::Run(options.load);
    run.haveResult = true;
    // Ended() comes before AddTo(), the same order as in the other runs, and the partial count is
    // passed along so that growth between the two marks can be worked out.
    if (watch) {
        watch->Ended();
        watch->AddTo(run, options.load.clients, options.load.partialMarkAt);
    }
    return run;
}

// Starts the broker, lets the generator load it and collects the figures. If the broker does not
// start, the run comes back with the reason as a note; if the load fails, the watch's figures are
// still added.
RelayRun runNcat(const BenchOptions& options, GeneratorProcess& generator, double timeout)
{
    RelayRun run;
    run.name = "ncat --broker";
    run.format = loadgen::RelayFormat::RawToOthers;
    NcatBroker ncat;
    std::string error;
    if (!ncat.Start(options.ncatProgram, options.load.clients, 10, error)) {
        run.notes.push_back(error);
        return run;
    }
    // Needs the broker's process id, so it can be made only after Start() has succeeded.
    RelayWatch watch(ncat.Pid());
    const auto onMark = [&](const std::string& name) { watch.Mark(name); };
    if (generator.Run(ncat.Port(), run.format, timeout, onMark, run.result, error))
        run.haveResult = true;
    else
        run.notes.push_back(error);
    watch.Ended();
    watch.AddTo(run, options.load.clients);
    // The broker is stopped after the watch has ended, so it is not taken away while still being
    // watched.
    ncat.Stop();
    return run;
}

} // namespace

// Exits with 0 when every run passed, 1 when a run failed, the generator could not start or the
// JSON could not be written, and 2 for bad options or too few open files.
int main(int argc, char** argv)
{
    BenchOptions options = parse(argc, argv);
    // Looks at the final transport, so a shape that brings its own, such as ws-fan-out, is refused
    // here too when no target is given.
    if (options.load.transport != loadgen::TransportKind::Plain && options.targetPort == 0
        && options.targetPid == 0)
        usage("--transport tls or websocket needs --target or --target-pid: ours in this process "
              "speaks plain TCP");
    // Raised before anything is started, because child processes inherit the limit.
    const uint64_t openFiles = loadgen::RaiseOpenFileLimit();
    // Every client needs a descriptor, and 64 more are kept for everything else: 10,000 clients
    // need a limit of at least 10,064. Checking here gives one clear message instead of thousands
    // of failed connects.
    if (uint64_t(options.load.clients) + 64 > openFiles) {
        std::fprintf(stderr, "relay_bench: %d clients need more than the %llu open files allowed\n",
                     options.load.clients, static_cast<unsigned long long>(openFiles));
        return 2;
    }

    std::vector<RelayRun> runs;
    if (options.targetPort != 0 || options.targetPid != 0) {
        runs.push_back(runAgainstTarget(options));
    } else {
        // The generator is forked first, while this process has no other thread.
        GeneratorProcess generator;
        std::string error;
        if (!generator.Start(options.load, error)) {
            std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
            return 1;
        }
        // Covers the load's own deadline and the idle time at its end, plus 5 seconds. With a
        // deadline of 40 and the 10-second hold of the "idle" shape that is 55.
        const double timeout = options.load.deadlineSeconds + options.load.holdSeconds + 5;
        if (options.ours) {
            std::printf("relay_bench: our program, offscreen, under load ...\n");
            // Flushed so that the line is visible while the load runs, even when stdout is a pipe.
            std::fflush(stdout);
            runs.push_back(RunOurRelay(generator, timeout, argv[0], options.ioThreads));
        }
        // This check comes first, so stalled readers rule out ncat even when it was asked for by
        // name. Only a message is printed and no run is added, so the table has no column for it
        // and the exit code does not count it.
        if (options.ncat && options.load.stallReaders)
            std::printf("relay_bench: ncat --broker is n/a here: stalled readers need a relay "
                        "that sends the sender its own bytes back\n");
        else if (options.ncat) {
            std::printf("relay_bench: ncat --broker under the same load ...\n");
            std::fflush(stdout);
            runs.push_back(runNcat(options, generator, timeout));
        }
        // Stopped only after both relays have had their turn, as they share this one generator.
        generator.Stop();
    }

    // The table is printed before the JSON is written, so the results are on screen even if the
    // file cannot be written.
    printTable(options, runs);
    if (!options.jsonPath.empty() && !writeJson(options, runs)) {
        std::fprintf(stderr, "relay_bench: cannot write %s\n", options.jsonPath.c_str());
        return 1;
    }
    bool allPassed = true;
    for (const RelayRun& run : runs)
        allPassed = allPassed && run.Passed();
    return allPassed ? 0 : 1;
}
