/*
 * Builds the Prometheus page from running totals kept elsewhere. Text fills a local registry from
 * the server, then the room, then the start time and build label, and serialises it. The registry
 * ends with the call, so nothing carries over from one page to the next. The helpers each register
 * one family and give it the figures read at that moment.
 */
#include "app/MetricsText.h"

#include "network/ServerCounters.h"
#include "network/TServerWinSocket.h"
#include "room/Room.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <string>

namespace {

using prometheus::Registry;

// One family of series that share a name and a label, each label value in the order given.
template <class Builder, class Set, std::size_t N>
void AddLabelled(Registry& registry, Builder builder, const char* name, const char* help,
                 const char* label, const std::string_view (&values)[N], const Set& set)
{
    // The registry owns the family, so the reference holds through the loop. The index chooses
    // both the label value and the figure, so the two must be kept in the same order.
    auto& family = builder.Name(name).Help(help).Register(registry);
    for (std::size_t i = 0; i < N; ++i)
        set(family.Add({{label, std::string(values[i])}}), i);
}

// One counter for each label value, counted in counts at the place of its value in values.
template <std::size_t N>
void AddLabelledCounters(Registry& registry, const char* name, const char* help, const char* label,
                         const std::string_view (&values)[N],
                         const std::array<RelaxedCount, N>& counts)
{
    // N is deduced from the labels and from the counts, so lists of different lengths do not
    // compile. A difference in their order would go unnoticed and put figures under the wrong
    // label.
    AddLabelled(registry, prometheus::BuildCounter(), name, help, label, values,
                [&](prometheus::Counter& counter, std::size_t i) {
                    // The counter is new and stands at 0, so one increment by the total makes it
                    // equal: 7 counted gives 7. In a registry kept between pages the total would
                    // be added again each time.
                    counter.Increment(double(counts[i].Value()));
                });
}

void AddCounter(Registry& registry, const char* name, const char* help, const RelaxedCount& count)
{
    // The empty label set makes the family's single, unlabelled series.
    prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({}).Increment(
        double(count.Value()));
}

void AddGauge(Registry& registry, const char* name, const char* help, double value)
{
    prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({}).Set(value);
}

void AddBatchTimes(Registry& registry, const BatchTimes& times)
{
    // The library takes its bounds as a vector of double, so they are copied from the array.
    const prometheus::Histogram::BucketBoundaries bounds(BatchTimes::kBounds.begin(),
                                                         BatchTimes::kBounds.end());
    std::vector<double> counts;
    // There is one bucket more than there are bounds, for the batches above the last one: three
    // bounds give buckets 0 to 3. ObserveMultiple throws when the number of counts differs from
    // that. The counts go in bucket by bucket, not cumulative, because the library adds them up
    // when it collects.
    for (std::size_t bucket = 0; bucket <= bounds.size(); ++bucket)
        counts.push_back(double(times.InBucket(bucket)));
    prometheus::BuildHistogram()
        .Name("vornel_batch_seconds")
        .Help("Time one batch of the poller took: its reads, events and writes.")
        .Register(registry)
        .Add({}, bounds)
        .ObserveMultiple(counts, times.SumSeconds());
}

void AddServer(Registry& registry, const TServerWinSocket& server)
{
    const ServerCounters& counters = server.Counters();
    // Here N comes from the labels alone, so Clients must have a count for each entry of
    // kTransportLabels; the compiler does not compare the two.
    AddLabelled(registry, prometheus::BuildGauge(), "vornel_clients",
                "Clients connected now, by transport.", "transport", kTransportLabels,
                [&](prometheus::Gauge& gauge, std::size_t i) {
                    // The number of clients goes down as well as up, so it is a gauge that is set,
                    // not a counter.
                    gauge.Set(double(counters.Clients[i].Value()));
                });
    AddCounter(registry, "vornel_connections_accepted_total", "Connections that became clients.",
               counters.Accepted);
    AddLabelledCounters(registry, "vornel_connections_refused_total",
                        "Connections closed before they became clients, by reason.", "reason",
                        kRefusalLabels, counters.Refused);
    AddLabelledCounters(registry, "vornel_disconnects_total",
                        "Clients whose connection closed, by cause.", "cause", kDisconnectLabels,
                        counters.Disconnects);
    AddCounter(registry, "vornel_received_bytes_total", "Bytes read from clients.",
               counters.ReceivedBytes);
    AddCounter(registry, "vornel_reads_total", "Reads from clients, each relayed as one line.",
               counters.Reads);
    AddCounter(registry, "vornel_sent_bytes_total", "Bytes the kernel took for clients.",
               counters.SentBytes);
    AddCounter(registry, "vornel_deliveries_total", "Lines handed to a client to send.",
               counters.Deliveries);
    AddGauge(registry, "vornel_output_queued_bytes",
             "Bytes waiting for clients, counted against the output budget.",
             double(server.QueuedOutput()));
    AddGauge(registry, "vornel_output_budget_bytes",
             "The bound on the bytes waiting for all clients together.",
             double(server.OutputLimit()));
    AddBatchTimes(registry, counters.Batches);
    AddGauge(registry, "vornel_write_threads",
             "Threads writing to clients, the event loop's among them; 0 while not listening.",
             double(counters.WriteThreads.Value()));
}

void AddRoom(Registry& registry, const RoomCounters& room)
{
    AddGauge(registry, "vornel_room_linked", "1 while the room's link to Redis is up, else 0.",
             double(room.Linked.Value()));
    AddCounter(registry, "vornel_room_published_total", "Lines published to the room.",
               room.Published);
    AddCounter(registry, "vornel_room_received_total",
               "Lines that came from the room, this relay's own included.", room.Received);
    AddCounter(registry, "vornel_room_missed_total",
               "Lines of other relays that never came, by their sequence numbers.", room.Missed);
    AddCounter(registry, "vornel_room_relink_total",
               "Times the room's link came up again after it had been lost.", room.Relinks);
}

} // namespace

// The start time never changes, so it is converted once, to seconds with their fraction: 1500 ms
// after the epoch is kept as 1.5.
MetricsText::MetricsText(const TServerWinSocket& server, const Room* room,
                         std::chrono::system_clock::time_point started)
    : FServer(server)
    , FRoom(room)
    , FStarted(std::chrono::duration<double>(started.time_since_epoch()).count())
{ }

QByteArray MetricsText::Text() const
{
    Registry registry;
    AddServer(registry, FServer);
    // Without a room the same series are made from counters that nothing raises, so they show 0
    // and do not vanish from the page.
    static const RoomCounters none;
    AddRoom(registry, FRoom ? FRoom->Counters() : none);
    AddGauge(registry, "process_start_time_seconds",
             "Start time of the process since the Unix epoch, in seconds.", FStarted);
    // The value carries no information. The version is in the label, so another version shows up
    // as another series.
    prometheus::BuildGauge()
        .Name("vornel_build_info")
        .Help("The program's version, as a label; always 1.")
        .Register(registry)
        .Add({{"version", VORNEL_VERSION}})
        .Set(1);
    // Serialize returns a std::string, which is copied into the result before the registry goes.
    return QByteArray::fromStdString(prometheus::TextSerializer().Serialize(registry.Collect()));
}
