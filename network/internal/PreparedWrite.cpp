#include "network/internal/PreparedWrite.h"

#include "network/internal/Transport.h"

#include <cerrno>

void PreparedWrite::Gather(const ConnectionOutput& output, const BatchLines& lines,
                           const Transport& transport)
{
    Count = output.Gather(lines, Parts);
    // What the transport holds from an earlier write goes out before anything newer.
    Calls = Count > 0 || transport.HeldForWrite() > 0;
    Goes = true;
}

void PreparedWrite::Send(Transport& transport) noexcept
{
    if (!Calls)
        return;
    Sent = transport.Write(Parts, Count);
    Error = Sent < 0 ? errno : 0;
}
