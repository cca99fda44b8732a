/*
 * Asks the kernel over a netlink socket for a dump of the listening IPv4 TCP sockets and picks out
 * the one on the wanted port. The descriptor is opened once and used by each query; if it could
 * not be opened, queries return false.
 */
#include "ListenQueue.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace loadgen {

ListenQueue::ListenQueue()
{
    FFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (FFd >= 0) {
        // A reply that does not come within 0.1 s makes recv fail, so the caller is not blocked
        // for good.
        const timeval timeout {0, 100'000};
        ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
}

ListenQueue::~ListenQueue()
{
    if (FFd >= 0)
        ::close(FFd);
}

bool ListenQueue::read(uint16_t port, uint32_t& length, uint32_t& limit)
{
    if (FFd < 0)
        return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1u << TCP_LISTEN;
    if (::send(FFd, &message, sizeof message, 0) != ssize_t(sizeof message))
        return false;
    bool found = false;
    alignas(nlmsghdr) char buffer[16384];
    // A dump may span several datagrams, each with several messages; the answer counts only once
    // NLMSG_DONE arrives.
    for (int round = 0; round < 64; ++round) {
        const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        int left = int(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return found;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(entry->id.idiag_sport) == port) {
                // For a listening socket these two fields hold the accept queue's present length
                // and its limit, not bytes.
                length = entry->idiag_rqueue;
                limit = entry->idiag_wqueue;
                found = true;
            }
        }
    }
    return false;
}

} // namespace loadgen
