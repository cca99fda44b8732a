// relay_bench: the same load against our program (its real window, offscreen, in this process)
// and against `ncat --broker`, with every byte verified and the figures side by side.
//
//   relay_bench [--clients N] [--senders S] [--messages M] [--size B] [--window W]
//               [--relay ours|ncat|both] [--broadcast] [--target PORT --format prefixed|raw]

#include "ChildProcesses.h"
#include "LoadGenerator.h"
#include "OurRelay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct BenchOptions {
    loadgen::Options load;
    bool ours = true;
    bool ncat = true;
    std::string ncatProgram = "ncat";
    int targetPort = 0; // a relay already running: no window, no ncat
    loadgen::RelayFormat targetFormat = loadgen::RelayFormat::PrefixedToAll;
};

const char* const kUsage
    = "usage: relay_bench [options]\n"
      "  --clients N              clients connected at once (default 200)\n"
      "  --senders S              clients that send, the first S (default 20)\n"
      "  --messages M             messages per sender (default 50)\n"
      "  --size B                 bytes per message, line feed included (default 64, 8..4096)\n"
      "  --window W               unfinished messages a sender may have (default 8)\n"
      "  --connect-concurrency C  connects in progress at once (default 64)\n"
      "  --deadline SECONDS       limit for each relay's whole run (default 40)\n"
      "  --quiet SECONDS          give up when nothing arrives for this long (default 5)\n"
      "  --relay ours|ncat|both   which relays to run (default both)\n"
      "  --ncat PROGRAM           the ncat to run (default ncat on PATH)\n"
      "  --broadcast              10000 clients, one sender, one message\n"
      "  --target PORT            only the load, against a relay at 127.0.0.1:PORT\n"
      "  --format prefixed|raw    how that relay relays (default prefixed)\n";

[[noreturn]] void usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "relay_bench: %s\n", problem);
    std::fputs(kUsage, problem ? stderr : stdout);
    std::exit(problem ? 2 : 0);
}

int number(const char* text, const char* option)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1000000000)
        usage((std::string("bad value for ") + option).c_str());
    return int(value);
}

double decimal(const char* text, const char* option)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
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
};
const std::map<std::string, double loadgen::Options::*> kSecondsOptions = {
    {"--deadline", &loadgen::Options::deadlineSeconds},
    {"--quiet", &loadgen::Options::quietSeconds},
};

BenchOptions parse(int argc, char** argv)
{
    BenchOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string inlineValue;
        bool hasInline = false;
        if (const size_t equals = name.find('='); equals != std::string::npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
            hasInline = true;
        }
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
        else if (name == "--broadcast") {
            o.load.clients = 10000;
            o.load.senders = 1;
            o.load.messages = 1;
        } else if (name == "--relay") {
            const std::string which = value();
            if (which != "ours" && which != "ncat" && which != "both")
                usage("--relay takes ours, ncat or both");
            o.ours = which != "ncat";
            o.ncat = which != "ours";
        } else if (name == "--target") {
            o.targetPort = number(value(), "--target");
            if (o.targetPort < 1 || o.targetPort > 65535)
                usage("--target takes a port from 1 to 65535");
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

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string grouped(double value)
{
    const std::string digits = std::to_string(int64_t(value + 0.5));
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

struct Column {
    std::string title;
    std::string note;
    const RelayRun* run;
    loadgen::RelayFormat format;
};

void printTable(const BenchOptions& options, const std::vector<Column>& columns)
{
    const loadgen::Options& o = options.load;
    std::printf("\nrelay_bench: %d clients (127.0.0.2 ..), %d senders x %d messages of %d bytes, "
                "at most %d unfinished per sender\n\n",
                o.clients, o.senders, o.messages, o.messageSize, o.window);

    std::vector<std::string> labels;
    std::vector<std::vector<std::string>> cells(columns.size());
    const auto row = [&](const std::string& label, const auto& cell) {
        labels.push_back(label);
        for (size_t c = 0; c < columns.size(); ++c)
            cells[c].push_back(columns[c].run->haveResult ? cell(*columns[c].run, columns[c])
                                                          : std::string("-"));
    };
    using R = const RelayRun&;
    using C = const Column&;
    row("asked to do", [](R, C c) { return c.note; });
    row("clients connected", [](R r, C) {
        return std::to_string(r.result.connected) + " / " + std::to_string(r.result.clients);
    });
    row("relay's accept queue limit", [](R r, C) {
        return r.result.listenBacklog > 0 ? std::to_string(r.result.listenBacklog)
                                          : std::string("unknown");
    });
    row("time to connect N clients", [](R r, C) {
        return r.result.connected == r.result.clients
            ? fixed(r.result.connectSeconds * 1000, 1) + " ms"
            : std::string("incomplete");
    });
    row("... and all accepted", [](R r, C) {
        return r.result.acceptedSeconds > 0 ? fixed(r.result.acceptedSeconds * 1000, 1) + " ms"
                                            : std::string("-");
    });
    row("probe line reached all", [](R r, C) {
        return r.result.probeComplete ? fixed(r.result.probeSeconds * 1000, 1) + " ms"
                                      : std::string("NO");
    });
    row("deliveries done / expected", [](R r, C) {
        return grouped(double(r.result.deliveries)) + " / "
            + grouped(double(r.result.expectedDeliveries));
    });
    row("messages finished / sent", [](R r, C) {
        return grouped(double(r.result.messagesFinished)) + " / "
            + grouped(double(r.result.messagesSent));
    });
    row("relay phase", [](R r, C) { return fixed(r.result.relaySeconds * 1000, 1) + " ms"; });
    row("deliveries per second", [](R r, C) { return grouped(r.result.deliveriesPerSecond); });
    row("received MB/s", [](R r, C) { return fixed(r.result.receivedMegabytesPerSecond, 1); });
    row("fan-out ms median/p99/max", [](R r, C) {
        if (r.result.fanOut.count == 0)
            return std::string("-");
        return fixed(r.result.fanOut.medianMs, 2) + " / " + fixed(r.result.fanOut.p99Ms, 2) + " / "
            + fixed(r.result.fanOut.maxMs, 2);
    });
    row("fragments, longest, empty", [](R r, C c) {
        if (c.format != loadgen::RelayFormat::PrefixedToAll)
            return std::string("n/a");
        return grouped(double(r.result.fragments)) + ", " + std::to_string(r.result.longestFragment)
            + " B, " + std::to_string(r.result.emptyFragments);
    });
    row("corrupt/missing/disordered", [](R r, C c) {
        if (c.format != loadgen::RelayFormat::RawToOthers)
            return std::string("n/a");
        return std::to_string(r.result.corruptLines) + " / "
            + std::to_string(r.result.missingMessages) + " / "
            + std::to_string(r.result.disorderedMessages);
    });
    row("closed by the relay", [](R r, C) { return std::to_string(r.result.closedByRelay); });
    row("ended by", [](R r, C) { return r.result.endedBy; });
    // Figures only one relay has, such as our server's own counters.
    std::vector<std::string> extraLabels;
    for (const Column& column : columns)
        for (const auto& [label, value] : column.run->extras)
            if (std::find(extraLabels.begin(), extraLabels.end(), label) == extraLabels.end())
                extraLabels.push_back(label);
    for (const std::string& label : extraLabels) {
        labels.push_back(label);
        for (size_t c = 0; c < columns.size(); ++c) {
            std::string cell = "n/a";
            for (const auto& [name, value] : columns[c].run->extras)
                if (name == label)
                    cell = value;
            cells[c].push_back(cell);
        }
    }
    labels.push_back("verdict");
    for (size_t c = 0; c < columns.size(); ++c) {
        const RelayRun& r = *columns[c].run;
        cells[c].push_back(r.haveResult && r.result.ok && r.notes.empty() ? "PASS" : "FAIL");
    }

    size_t labelWidth = 0;
    for (const auto& label : labels)
        labelWidth = std::max(labelWidth, label.size());
    std::vector<size_t> widths;
    for (size_t c = 0; c < columns.size(); ++c) {
        size_t width = columns[c].title.size();
        for (const auto& cell : cells[c])
            width = std::max(width, cell.size());
        widths.push_back(width);
    }
    std::printf("%-*s", int(labelWidth), "");
    for (size_t c = 0; c < columns.size(); ++c)
        std::printf(" | %-*s", int(widths[c]), columns[c].title.c_str());
    std::printf("\n");
    for (size_t line = 0; line < labels.size(); ++line) {
        std::printf("%-*s", int(labelWidth), labels[line].c_str());
        for (size_t c = 0; c < columns.size(); ++c)
            std::printf(" | %-*s", int(widths[c]), cells[c][line].c_str());
        std::printf("\n");
    }

    std::printf("\n(a) every read of at most 255 bytes relayed as \"<sender address>: <bytes>\" "
                "to all N clients, the sender included\n"
                "(b) raw bytes, read up to 8 KiB at a time, relayed to the N-1 other clients, "
                "no prefix\n"
                "A delivery is one message complete and in order at one receiver; fan-out "
                "latency runs from the sender's\nwrite to the moment its last receiver had the "
                "whole message, as seen by the one-threaded load generator.\n");

    for (const Column& column : columns) {
        const RelayRun& r = *column.run;
        if (r.notes.empty() && r.result.failures.empty())
            continue;
        std::printf("\n%s:\n", column.title.c_str());
        for (const auto& note : r.notes)
            std::printf("  %s\n", note.c_str());
        for (const auto& failure : r.result.failures)
            std::printf("  %s\n", failure.c_str());
        if (r.result.failureCount > int64_t(r.result.failures.size()))
            std::printf("  ... %lld failures in all\n",
                        static_cast<long long>(r.result.failureCount));
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    BenchOptions options = parse(argc, argv);
    const uint64_t openFiles = loadgen::RaiseOpenFileLimit();
    if (uint64_t(options.load.clients) + 64 > openFiles) {
        std::fprintf(stderr, "relay_bench: %d clients need more than the %llu open files allowed\n",
                     options.load.clients, static_cast<unsigned long long>(openFiles));
        return 2;
    }

    std::vector<RelayRun> runs;
    std::vector<Column> columns;
    runs.reserve(2);

    if (options.targetPort != 0) {
        options.load.port = uint16_t(options.targetPort);
        options.load.format = options.targetFormat;
        RelayRun run;
        run.name = "127.0.0.1:" + std::to_string(options.targetPort);
        run.result = loadgen::Run(options.load);
        run.haveResult = true;
        runs.push_back(run);
        const bool prefixed = options.targetFormat == loadgen::RelayFormat::PrefixedToAll;
        columns.push_back({run.name, prefixed ? "(a)" : "(b)", &runs.back(), options.targetFormat});
        printTable(options, columns);
        return runs.back().result.ok ? 0 : 1;
    }

    // The generator is forked first, while this process has no other thread.
    GeneratorProcess generator;
    std::string error;
    if (!generator.Start(options.load, error)) {
        std::fprintf(stderr, "relay_bench: %s\n", error.c_str());
        return 1;
    }
    const double timeout = options.load.deadlineSeconds + 5;

    if (options.ours) {
        std::printf("relay_bench: our program, offscreen, under load ...\n");
        std::fflush(stdout);
        runs.push_back(RunOurRelay(generator, timeout, argv[0]));
        columns.push_back(
            {"ours (offscreen window)", "(a)", &runs.back(), loadgen::RelayFormat::PrefixedToAll});
    }
    if (options.ncat) {
        std::printf("relay_bench: ncat --broker under the same load ...\n");
        std::fflush(stdout);
        RelayRun run;
        run.name = "ncat --broker";
        NcatBroker ncat;
        if (!ncat.Start(options.ncatProgram, options.load.clients, 10, error)) {
            run.notes.push_back(error);
        } else if (!generator.Run(ncat.Port(), loadgen::RelayFormat::RawToOthers, timeout,
                                  run.result, error)) {
            run.notes.push_back(error);
        } else {
            run.haveResult = true;
        }
        ncat.Stop();
        runs.push_back(run);
        columns.push_back(
            {"ncat --broker", "(b)", &runs.back(), loadgen::RelayFormat::RawToOthers});
    }
    generator.Stop();

    printTable(options, columns);
    bool allPassed = true;
    for (const RelayRun& run : runs)
        allPassed = allPassed && run.haveResult && run.result.ok && run.notes.empty();
    return allPassed ? 0 : 1;
}
