/*
 * Implements the transport interface for a bare socket: the handshake is done at once, reads and
 * writes go to the descriptor, and the questions about held bytes or crossed waits have constant
 * answers.
 */
#pragma once

#include "network/internal/LayerOnly.h"

#include "network/internal/Transport.h"

// Bytes straight on the socket: no handshake, nothing held, nothing wanted.
class PlainTransport final : public Transport {
public:
    explicit PlainTransport(int fd)
        : FFd(fd)
    { }

    bool HasHandshake() const override { return false; }
    std::size_t Kind() const override { return TransportLabel("tcp"); }
    Step Handshake() override { return Step::Done; }
    QString HandshakeFailure() const override { return {}; }
    long Read(void* buffer, std::size_t size) override;
    bool HoldsReadBytes() const override { return false; }
    // Returns the caller's own view, so the line's bytes must outlive its use.
    QByteArrayView Frame(QByteArrayView line, std::string&) const override { return line; }
    long Write(const iovec* parts, int count) override;
    std::size_t HeldForWrite() const override { return 0; }
    bool ReadWantsWrite() const override { return false; }
    bool WriteWantsRead() const override { return false; }
    void End() noexcept override { }
    void Abort() noexcept override;

private:
    // Not closed here; the descriptor's owner does that.
    int FFd;
};
