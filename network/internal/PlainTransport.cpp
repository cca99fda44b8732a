/*
 * Passes reads, writes and aborts straight to the socket calls, adding no buffering or state
 * between them.
 */
#include "network/internal/PlainTransport.h"

#include "network/internal/SocketCalls.h"

long PlainTransport::Read(void* buffer, std::size_t size)
{
    return ReceiveSome(FFd, buffer, size);
}

long PlainTransport::Write(const iovec* parts, int count)
{
    return SendSome(FFd, parts, count);
}

void PlainTransport::Abort() noexcept
{
    ResetOnClose(FFd);
}
