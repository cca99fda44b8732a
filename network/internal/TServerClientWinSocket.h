#pragma once

#include "network/TCustomWinSocket.h"
#include "network/internal/Channel.h"
#include "network/internal/OutputBuffer.h"
#include "network/internal/WakeupLines.h"

#include <chrono>
#include <cstdint>
#include <memory>

class ConnectionHost;

// A connection accepted by a TServerWinSocket: its descriptor, its watch, its state and its
// buffers, and the whole of its life from accept to the last byte written. The server keeps it
// in its list and runs the work at the end of each wakeup; everything else happens here.
//
// Life: open, then disconnecting while its disconnect event runs, then closed until released.
// A client that ended its stream while lines still waited for it keeps its descriptor after
// the close, only to write those lines (a lingering close); it is no longer open to anyone.
class TServerClientWinSocket final : public TCustomWinSocket, private ChannelHandler {
public:
    // A client that lets more than this pile up is closed instead of eating memory.
    static constexpr std::size_t kLimit = 256 * 1024;
    // One read takes at most this much: what a read event hands to its handler.
    static constexpr int kReadSize = 255;
    // Reads per wakeup of one connection (about 8 KiB), so a busy sender starves no one.
    static constexpr int kReadsPerWakeup = 32;
    // Past this much waiting a connection is written at once rather than at the end of the
    // wakeup, so gathering alone never pushes a reading client toward its bound.
    static constexpr std::size_t kEarlyWrite = 32 * 1024;
    // A client this far behind on what is sent to it is read no more until it has caught up
    // to the second mark: one that sends faster than it reads its own lines back slows down
    // instead of running into its bound.
    static constexpr std::size_t kPauseReadingAt = kLimit / 2;
    static constexpr std::size_t kResumeReadingAt = kLimit / 4;
    // How long a lingering close may take before the descriptor is closed anyway.
    static constexpr std::chrono::seconds kLingerTime {30};

    TServerClientWinSocket(ConnectionHost& host, int fd, std::uint32_t peerAddress);
    ~TServerClientWinSocket() override;

    QString RemoteAddress() const override;
    int ReceiveBuf(void* Buf, int Count) override;
    int SendBuf(const void* Buf, int Count) override;
    bool Connected() const override { return FPhase != Phase::Closed; }
    int SocketHandle() const override { return FPhase == Phase::Closed ? -1 : FChannel.Fd; }
    int PendingOutput() const override { return int(FOutput.Size() + FRange.Size()); }

    // --- for the server ----------------------------------------------------------------
    // Starts watching; returns 0 or the errno.
    int Watch();
    bool Open() const { return FPhase == Phase::Open; }
    bool Lingering() const { return FLinger; }
    bool LingerExpired(std::chrono::steady_clock::time_point now) const
    {
        return FLinger && now >= FLingerUntil;
    }
    bool Released() const { return FReleased; }
    void MarkReleased() { FReleased = true; }
    // Named in the server's list of writes or closes for this wakeup.
    bool Listed() const { return FWriteAsked || FCloseDecided; }
    // The memory this connection's own queue holds, as the output budget counts it.
    std::size_t QueuedBytes() const { return FOutput.Capacity(); }
    // The poller's wakeup in which the kernel last took bytes of this connection (or in which
    // it was accepted): a client that reads moves on, one that stopped stays behind.
    std::uint64_t LastProgress() const { return FLastProgress; }

    // The end-of-wakeup work: one write of everything waiting; a close that was decided.
    void WriteNow();
    void CloseAsDecided();
    // Gives up what waits for this connection and closes it: with its event at the end of the
    // wakeup if it is open, at once if it lingers.
    void Shed();
    // Closes without any event (the server is closing) or ends a lingering close.
    void CloseQuietly() noexcept;

private:
    enum class Phase : std::uint8_t { Open, Disconnecting, Closed };

    void ChannelReady(std::uint32_t events) override;
    void ReadAvailable();
    // One write of everything waiting, as far as the kernel takes it.
    void Flush();
    // Disconnect event, then closed; endOfStream lets what waits still be written.
    void CloseWithEvent(bool endOfStream);
    [[noreturn]] void FailAndClose(int error, const char* api);
    void ScheduleClose(int writeError);
    void StartLinger();

    // Moves the bytes of this wakeup into the own queue, within the output budget.
    bool KeepRange();
    void DropOutput() noexcept;
    // What to watch follows from what waits: writability while a queue is left, no reads
    // while too far behind or lingering.
    void UpdateInterest();
    void AskToWrite();

    ConnectionHost& FHost;
    Channel FChannel;
    std::uint32_t FPeerAddress; // network byte order
    Phase FPhase = Phase::Open;
    bool FBlocked = false; // the kernel took less than offered: wait until writable
    bool FReadPaused = false; // too far behind on its output to take more input
    bool FWriteAsked = false; // in the server's list of writes for this wakeup
    bool FCloseDecided = false; // in the server's list of closes for this wakeup
    bool FReleased = false;
    bool FLinger = false;
    int FWriteError = 0;
    std::uint16_t FStagedFrom = 0;
    std::uint16_t FStagedSize = 0;
    std::unique_ptr<char[]> FStage; // the latest read, until its handler takes it
    OutputBuffer FOutput; // what earlier wakeups could not write
    WakeupLines::Range FRange; // what this wakeup gathered
    std::chrono::steady_clock::time_point FLingerUntil;
    std::uint64_t FLastProgress = 0;
};
