#pragma once

#include <QByteArray>
#include <chrono>

class Room;
class TServerWinSocket;

// The program's figures in the Prometheus text format (version 0.0.4), made anew at each scrape
// from what the server and the room count: the counting paths never touch a metric of
// prometheus-cpp, whose families are filled only here, on the GUI thread. Every series whose
// labels are known in advance is there from the start, at 0.
class MetricsText {
public:
    static constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

    // server's figures, and the room's (nullptr without one: its series stay at 0); started is
    // when the process began. Neither is owned.
    MetricsText(const TServerWinSocket& server, const Room* room,
                std::chrono::system_clock::time_point started);

    QByteArray Text() const;

private:
    const TServerWinSocket& FServer;
    const Room* FRoom;
    double FStarted; // seconds since the epoch
};
