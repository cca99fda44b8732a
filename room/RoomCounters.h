#pragma once

#include "network/ServerCounters.h"

// What the room counts of its link and its lines while the program runs, for whoever reports it
// (the metrics); added to on the GUI thread, read anywhere.
struct RoomCounters {
    // 1 while the link is up, else 0 (a gauge).
    RelaxedCount Linked;
    // Lines published, lines that came back on the channel from any relay (this one's own
    // included), and lines of other relays that never came.
    RelaxedCount Published;
    RelaxedCount Received;
    RelaxedCount Missed;
    // Times the link came up again after it had been up before.
    RelaxedCount Relinks;
    RelaxedCount Links;

    void LinkUp()
    {
        Relinks.Add(Links.Value() > 0);
        Links.Add(1);
        Linked.Set(1);
    }
    void LinkDown() { Linked.Set(0); }
};
