#pragma once

#include "network/internal/LayerOnly.h"

#include <cstddef>
#include <sys/uio.h>

class PeerAddress;

// Single attempts on a non-blocking socket that never wait, with EINTR retried.

// The bytes read, 0 at end of stream, -1 with errno (EAGAIN when nothing waits).
long ReceiveSome(int fd, void* buffer, std::size_t size);
// The bytes the kernel took (0 when it takes none now), or -1 with errno. MSG_NOSIGNAL: a
// vanished peer must not end the process.
long SendSome(int fd, const iovec* parts, int count);
// The error a readiness report came with; reading it clears it, so it is reported once.
int TakePendingError(int fd);
// A non-blocking TCP socket bound to address and its port, or -1 with errno when the bind fails
// (the socket closed then). Raises ESocketError "Can't create new socket" when none can be made.
int BindSocket(const PeerAddress& address);
// Makes the coming close of fd send a reset in place of an orderly end of stream, dropping what
// the kernel still holds for the peer.
void ResetOnClose(int fd) noexcept;
