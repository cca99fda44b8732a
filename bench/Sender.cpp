/*
 * Queues outgoing bytes per client and writes as many as the client's transport takes. pump hands
 * out messages through send, which, like sendText, appends to the client's out buffer and flushes
 * at once unless an earlier write still waits for the socket. The bytes then stay queued until
 * flush is called for that client again and resumes at outOffset. A failed write takes the client
 * out of the set.
 */
#include "Sender.h"

#include "ClientAddresses.h"

#include <cerrno>
#include <cstring>

namespace loadgen {

void Sender::send(int k, int sequence, int64_t now)
{
    Client& client = FSockets[k];
    if (client.gone())
        return;
    FPlan.append(k, sequence, client.out);
    // Recorded before the flush, so that the message is tracked before its bytes can reach a
    // receiver.
    FTracks.sent(k, sequence, now);
    if (sequence != 0)
        ++FMessagesSent;
    if (!client.wantWrite)
        flush(k);
}

void Sender::sendText(int k, const std::string& text)
{
    Client& client = FSockets[k];
    if (client.gone())
        return;
    client.out += text;
    if (!client.wantWrite)
        flush(k);
}

void Sender::pump(int64_t now)
{
    const int window = FOptions.stallReaders ? FOptions.messages : FOptions.window;
    for (int k = 0; k < FOptions.senders; ++k) {
        int& next = FNextSequence[size_t(k)];
        // next - 1 is the last message queued: with a window of 4 and 3 finished, message 7 goes
        // out and 8 waits.
        while (next <= FOptions.messages && next - 1 - FTracks.finished(k) < window
               && !FSockets[k].gone())
            send(k, next++, now);
    }
}

void Sender::flush(int i)
{
    Client& client = FSockets[i];
    while (client.outOffset < client.out.size()) {
        const ssize_t n = client.transport->write(client.fd, client.out.data() + client.outOffset,
                                                  client.out.size() - client.outOffset);
        if (n > 0) {
            client.outOffset += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!client.wantWrite) {
                client.wantWrite = true;
                FSockets.setEvents(i);
            }
            return;
        } else {
            endSending(i, std::string("send: ") + std::strerror(errno));
            return;
        }
    }
    client.out.clear();
    client.outOffset = 0;
    if (client.wantWrite) {
        client.wantWrite = false;
        FSockets.setEvents(i);
    }
}

// The descriptor stays open, as a receiving thread may still read it; it leaves the main
// thread's set.
void Sender::endSending(int i, const std::string& why)
{
    Client& client = FSockets[i];
    FSockets.remove(i);
    client.state = ClientState::Closed;
    // Whoever sets ended first accounts for the close, so it is counted and logged here at most
    // once.
    if (client.ended.exchange(true, std::memory_order_acq_rel))
        return;
    ++FClosedByRelay;
    FFailures.add(ClientName(i) + ": " + why);
}

} // namespace loadgen
