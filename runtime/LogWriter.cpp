#include "runtime/LogWriter.h"

#include <cerrno>
#include <pthread.h>
#include <system_error>
#include <unistd.h>

LogWriter::~LogWriter()
{
    if (!FThread.joinable())
        return;
    {
        const std::lock_guard lock(FLock);
        FStopping = true;
    }
    FWork.notify_one();
    FThread.join();
}

void LogWriter::HandOver(std::string& lines, std::FILE* file)
{
    if (lines.empty())
        return;
    std::unique_lock lock(FLock);
    if (!FThread.joinable() && !FWithoutThread) {
        try {
            FThread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // A host that refuses threads (a memory limit) has the lines written as they were
            // before there was a thread for them: by the caller.
            FWithoutThread = true;
        }
    }
    if (FWithoutThread) {
        Write(lines, file);
        lines.clear();
        return;
    }
    FDone.wait(lock, [&] {
        return FWaiting.empty() || (file == FFile && FWaiting.size() < kMostWaiting);
    });
    if (FWaiting.empty())
        FWaiting.swap(lines); // the caller keeps the emptied buffer's memory for the next ones
    else
        FWaiting += lines;
    lines.clear();
    FFile = file;
    const bool asleep = FAsleep;
    lock.unlock();
    if (asleep)
        FWork.notify_one();
}

void LogWriter::Drain()
{
    std::unique_lock lock(FLock);
    FDone.wait(lock, [this] { return FWaiting.empty() && !FWriting; });
}

void LogWriter::Write(const std::string& lines, std::FILE* file)
{
    // Straight to the descriptor, after whatever the stream holds: the stream's buffer would be
    // allocated on this thread, and its first allocation would reserve the address space of a
    // heap of its own, which a host with a memory limit may not have to give.
    std::fflush(file);
    const int fd = ::fileno(file);
    for (std::size_t written = 0; written < lines.size();) {
        const ssize_t count = ::write(fd, lines.data() + written, lines.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return; // as with a full disk before: the log's lines are lost, the relay goes on
        written += std::size_t(count);
    }
}

void LogWriter::Run()
{
    // Told apart from the io threads, which are counted.
    pthread_setname_np(pthread_self(), kThreadName);
    std::string writing;
    std::unique_lock lock(FLock);
    const auto due = [this] { return FStopping || !FWaiting.empty(); };
    for (;;) {
        // Right after a write more is likely to come soon, and it is looked for then: a busy
        // loop need not wake this thread for every batch. Once none comes, it sleeps until
        // woken.
        if (!FWork.wait_for(lock, kLookAgain, due)) {
            FAsleep = true;
            FWork.wait(lock, due);
            FAsleep = false;
        }
        if (FWaiting.empty())
            return; // stopping, and everything is written
        writing.swap(FWaiting);
        std::FILE* const file = FFile;
        FWriting = true;
        lock.unlock();
        Write(writing, file);
        writing.clear();
        lock.lock();
        FWriting = false;
        FDone.notify_all();
    }
}
