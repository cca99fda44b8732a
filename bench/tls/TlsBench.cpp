// tls_bench: the TLS loads on our program and on `ncat --ssl --broker` in one run, every byte
// verified. Shapes: tls-bulk and tls-fan-out (the bulk and fan-out loads of relay_bench over
// TLS), tls-handshakes (how fast clients get through their handshakes) and tls-idle (the
// resident memory of clients connected over TLS and doing nothing, beside plain TCP).
//
//   tls_bench --ours build/app/vornel-server [--shapes tls-bulk,tls-fan-out] [--idle-clients N]
//             [--repeat N]   (runs of each shape on each relay, one after the other; medians)

#include "TlsPeers.h"
#include "TlsRelays.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace tlsbench;

struct Shape {
    const char* name;
    int clients, messages, window;
};

const Shape kShapes[] = {
    {"tls-bulk", 50, 5000, 64},
    {"tls-fan-out", 1000, 200, 8},
    {"tls-handshakes", 2000, 0, 1},
};

// Figure name -> value, with whether more is better.
struct Figure {
    std::string name;
    double value;
    bool higherIsBetter;
};

double Percentile(std::vector<int64_t> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return double(values[std::size_t(p * double(values.size() - 1))]) / 1e6;
}

bool RunShape(const Shape& shape, Relay& relay, const Certificate& certificate,
              std::vector<Figure>& figures)
{
    std::string error;
    if (!relay.Start(certificate, shape.clients, true, error)) {
        std::fprintf(stderr, "%s: %s\n", relay.Name().c_str(), error.c_str());
        return false;
    }
    Plan plan;
    plan.port = relay.Port();
    plan.clients = shape.clients;
    plan.messages = shape.messages;
    plan.window = shape.window;
    plan.format = relay.Name() == "ours" ? Format::Prefixed : Format::Raw;
    plan.churn = shape.messages == 0;
    Peers peers(plan);
    const bool passed = peers.Run(60);
    relay.Stop();
    if (!passed) {
        std::fprintf(stderr, "%s %s failed: %s\n", shape.name, relay.Name().c_str(),
                     peers.Failure().c_str());
        return false;
    }
    if (shape.messages == 0) {
        figures.push_back(
            {"handshakes/s", shape.clients / (double(peers.ConnectNs()) / 1e9), true});
        return true;
    }
    // A delivery: one message whole and in order at one receiver (ours: every client, the
    // sender included; ncat: the others).
    const double receivers = plan.format == Format::Prefixed ? plan.clients : plan.clients - 1;
    figures.push_back(
        {"deliveries/s", shape.messages * receivers / (double(peers.ElapsedNs()) / 1e9), true});
    if (shape.clients < 100)
        return true;
    figures.push_back({"latency p50 ms", Percentile(peers.LatenciesNs(), 0.5), false});
    figures.push_back({"latency p99 ms", Percentile(peers.LatenciesNs(), 0.99), false});
    return true;
}

// Resident memory per idle client, in KiB: all connected and the probe everywhere, less the
// relay's memory before the first connect.
bool IdleMemory(Relay& relay, const Certificate& certificate, int clients, bool tls,
                double& perClient)
{
    std::string error;
    if (!relay.Start(certificate, clients, tls, error)) {
        std::fprintf(stderr, "%s: %s\n", relay.Name().c_str(), error.c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = relay.ResidentKiB();
    Plan plan;
    plan.port = relay.Port();
    plan.clients = clients;
    plan.messages = 0;
    plan.window = 1;
    plan.tls = tls;
    plan.format = relay.Name() == "ours" ? Format::Prefixed : Format::Raw;
    Peers peers(plan);
    long after = -1;
    const bool passed = peers.Run(120, [&] {
        std::this_thread::sleep_for(std::chrono::seconds(1)); // idle: buffers given back
        after = relay.ResidentKiB();
    });
    relay.Stop();
    if (!passed || after < 0) {
        std::fprintf(stderr, "idle %s failed: %s\n", relay.Name().c_str(), peers.Failure().c_str());
        return false;
    }
    perClient = double(after - before) / clients;
    return true;
}

void RaiseDescriptorLimit()
{
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

Figure Median(const std::vector<std::vector<Figure>>& runs, std::size_t i)
{
    std::vector<double> values;
    for (const std::vector<Figure>& run : runs)
        values.push_back(run[i].value);
    std::sort(values.begin(), values.end());
    Figure median = runs[0][i];
    median.value = values[values.size() / 2];
    return median;
}

void PrintRow(const char* shape, const Figure& ours, const Figure& ncat)
{
    const double ratio = ours.higherIsBetter ? ours.value / ncat.value : ncat.value / ours.value;
    std::printf("| %s | %s | %.1f | %.1f | %.2fx |\n", shape, ours.name.c_str(), ours.value,
                ncat.value, ratio);
}

} // namespace

int main(int argc, char* argv[])
{
    std::string ours, shapes = "tls-bulk,tls-fan-out,tls-handshakes,tls-idle";
    int idleClients = 10000;
    int repeat = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--ours"))
            ours = argv[i + 1];
        else if (!std::strcmp(argv[i], "--shapes"))
            shapes = argv[i + 1];
        else if (!std::strcmp(argv[i], "--idle-clients"))
            idleClients = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--repeat"))
            repeat = std::max(1, std::atoi(argv[i + 1]));
    }
    if (ours.empty()) {
        std::fprintf(stderr,
                     "usage: tls_bench --ours PATH-TO-vornel-server [--shapes LIST] "
                     "[--idle-clients N] [--repeat N]\n");
        return 2;
    }
    RaiseDescriptorLimit(); // the relays inherit it
    Certificate certificate;
    std::string error;
    if (!certificate.Make(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    Relay ourRelay("ours", ours), ncat("ncat", "");
    bool passed = true;
    std::printf(
        "| shape | figure | ours | ncat --ssl --broker | ours vs ncat |\n|---|---|---|---|---|\n");
    for (const Shape& shape : kShapes) {
        if (shapes.find(shape.name) == std::string::npos)
            continue;
        // One relay after the other, repeat times; each figure is the median of its runs.
        std::vector<std::vector<Figure>> a, b;
        for (int r = 0; r < repeat && passed; ++r) {
            a.emplace_back();
            b.emplace_back();
            passed = RunShape(shape, ourRelay, certificate, a.back())
                && RunShape(shape, ncat, certificate, b.back());
        }
        if (!passed)
            break;
        for (std::size_t i = 0; i < a[0].size(); ++i)
            PrintRow(shape.name, Median(a, i), Median(b, i));
        std::fflush(stdout);
    }
    if (shapes.find("tls-idle") != std::string::npos) {
        double tls = 0, plain = 0;
        if (IdleMemory(ourRelay, certificate, idleClients, true, tls)
            && IdleMemory(ourRelay, certificate, idleClients, false, plain))
            std::printf("\nidle, %d clients, ours: %.1f KiB resident per TLS client, %.1f KiB per "
                        "plain TCP client\n",
                        idleClients, tls, plain);
        else
            passed = false;
    }
    return passed ? 0 : 1;
}
