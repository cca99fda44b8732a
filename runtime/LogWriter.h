#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

// The event log's lines on their way to their file, written by a thread of its own: the kernel's
// work for every page of a log file, and a disk that lags, then hold up that thread and not the
// loop that relays. Lines go out in the order they were handed over, all that waits in one
// write. The thread starts with the first hand-over; where none can be started, each hand-over
// is written by its caller.
class LogWriter {
public:
    // The thread's name, as /proc and the debugger show it.
    static constexpr const char* kThreadName = "vornel-log";

    // Past this much waiting, a hand-over waits until the thread has taken it: the log's memory
    // stays bounded however far the disk falls behind.
    static constexpr std::size_t kMostWaiting = std::size_t(8) << 20;

    // How long the thread looks for more lines after a write before it sleeps until woken:
    // lines handed over meanwhile wait at most this long.
    static constexpr std::chrono::milliseconds kLookAgain {1};

    LogWriter() = default;
    // Writes out what waits, then ends the thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Takes lines (whole ones, leaving it empty) to be written to file after every line handed
    // over before; lines for another file wait until those for the last one are written.
    void HandOver(std::string& lines, std::FILE* file);
    // Returns once every line handed over is written and flushed: after it, the caller may
    // close or swap the file.
    void Drain();

private:
    static void Write(const std::string& lines, std::FILE* file);
    void Run();

    std::mutex FLock;
    std::condition_variable FWork;
    std::condition_variable FDone;
    std::string FWaiting;
    std::FILE* FFile = nullptr;
    bool FWriting = false;
    bool FStopping = false;
    // Sleeping until woken, not looking again soon.
    bool FAsleep = false;
    bool FWithoutThread = false;
    std::thread FThread;
};
