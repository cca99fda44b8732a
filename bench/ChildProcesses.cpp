#include "ChildProcesses.h"

#include "RelayWatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Waits for the child to end, at most timeoutSeconds; true when it has been reaped.
bool reap(pid_t pid, double timeoutSeconds)
{
    const auto start = Clock::now();
    do {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (secondsSince(start) < timeoutSeconds);
    return false;
}

void stopChild(pid_t pid)
{
    ::kill(pid, SIGTERM);
    if (!reap(pid, 3.0)) {
        ::kill(pid, SIGKILL);
        reap(pid, 3.0);
    }
}

// Forks a child that gets deathSignal should the benchmark die, and that ends at once with
// orphanStatus should the benchmark be gone already. The child's pid in the parent, 0 in the
// child, -1 with error set on failure. The child side calls only async-signal-safe functions.
pid_t forkTiedToParent(int deathSignal, int orphanStatus, std::string& error)
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
    } else if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        if (::getppid() != parent)
            ::_exit(orphanStatus);
    }
    return pid;
}

void closeBoth(int (&fds)[2])
{
    for (int& fd : fds)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

// Lines read from a pipe, a bounded wait for each.
class LineReader {
public:
    explicit LineReader(int fd)
        : FFd(fd)
    { }
    // False at the end of the pipe, on an error, or when no line came within timeoutSeconds.
    bool next(std::string& line, double timeoutSeconds)
    {
        const auto start = Clock::now();
        for (;;) {
            if (const size_t newline = FPending.find('\n'); newline != std::string::npos) {
                line = FPending.substr(0, newline);
                FPending.erase(0, newline + 1);
                return true;
            }
            const double left = timeoutSeconds - secondsSince(start);
            if (left <= 0)
                return false;
            pollfd ready {FFd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, int(left * 1000) + 1);
            if (polled < 0 && errno != EINTR)
                return false;
            if (polled <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(FFd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            FPending.append(buffer, size_t(n));
        }
    }

private:
    int FFd;
    std::string FPending;
};

// How long the generator waits for the benchmark to take its measurements at a mark.
constexpr double kMarkTimeoutSeconds = 30;
// How long the generator waits for its next request.
constexpr double kRequestTimeoutSeconds = 3600;

// The generator's side: one request line per run ("run <port> <format>"), answered by the
// result's text and a line "end"; "quit" or the end of the pipe ends the process. At each of
// the load's marks it writes "mark <name>" and waits for "go".
[[noreturn]] void generatorMain(const loadgen::Options& base, int in, int out)
{
    LineReader requests(in);
    std::string request;
    while (requests.next(request, kRequestTimeoutSeconds)) {
        std::istringstream words(request);
        std::string verb;
        unsigned port = 0;
        int format = 0;
        words >> verb >> port >> format;
        if (verb != "run")
            break;
        loadgen::Options options = base;
        options.port = uint16_t(port);
        options.format
            = format == 0 ? loadgen::RelayFormat::PrefixedToAll : loadgen::RelayFormat::RawToOthers;
        options.onMark = [&](const std::string& name) {
            std::string answer;
            if (!writeAll(out, "mark " + name + "\n") || !requests.next(answer, kMarkTimeoutSeconds)
                || answer != "go")
                ::_exit(1);
        };
        const loadgen::Result result = loadgen::Run(options);
        if (!writeAll(out, loadgen::Serialize(result) + "end\n"))
            ::_exit(1);
    }
    ::_exit(0);
}

} // namespace

bool GeneratorProcess::Start(const loadgen::Options& base, std::string& error)
{
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        closeBoth(toChild);
        closeBoth(fromChild);
        return false;
    }
    FPid = forkTiedToParent(SIGKILL, 0, error);
    if (FPid < 0) {
        closeBoth(toChild);
        closeBoth(fromChild);
        return false;
    }
    if (FPid == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        generatorMain(base, toChild[0], fromChild[1]);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    FToChild = toChild[1];
    FFromChild = fromChild[0];
    return true;
}

bool GeneratorProcess::Run(uint16_t port, loadgen::RelayFormat format, double timeoutSeconds,
                           const std::function<void(const std::string&)>& onMark,
                           loadgen::Result& result, std::string& error)
{
    if (FPid <= 0) {
        error = "the load generator is not running";
        return false;
    }
    const int formatCode = format == loadgen::RelayFormat::PrefixedToAll ? 0 : 1;
    if (!writeAll(FToChild,
                  "run " + std::to_string(port) + " " + std::to_string(formatCode) + "\n")) {
        error = "the load generator does not take requests";
        Stop();
        return false;
    }
    const auto start = Clock::now();
    LineReader answers(FFromChild);
    std::string text;
    std::string line;
    for (;;) {
        if (!answers.next(line, timeoutSeconds - secondsSince(start))) {
            error = "the load generator did not answer in time";
            Stop();
            return false;
        }
        if (line == "end")
            break;
        if (line.compare(0, 5, "mark ") == 0) {
            if (onMark)
                onMark(line.substr(5));
            writeAll(FToChild, "go\n");
            continue;
        }
        text += line + "\n";
    }
    result = loadgen::Result();
    if (!loadgen::Deserialize(text, result)) {
        error = "the load generator's answer cannot be read";
        return false;
    }
    return true;
}

void GeneratorProcess::Stop()
{
    if (FToChild >= 0) {
        writeAll(FToChild, "quit\n");
        ::close(FToChild);
        FToChild = -1;
    }
    if (FFromChild >= 0) {
        ::close(FFromChild);
        FFromChild = -1;
    }
    if (FPid > 0) {
        if (!reap(FPid, 3.0))
            stopChild(FPid);
        FPid = -1;
    }
}

bool NcatBroker::Start(const std::string& program, int clients, double timeoutSeconds,
                       std::string& error)
{
    const std::string path = FindProgram(program);
    if (::access(path.c_str(), X_OK) != 0) {
        error = program + " not found";
        return false;
    }
    // Everything the child needs is made before fork: between fork and exec it only calls
    // async-signal-safe functions. Port 0: the system chooses, and the port is read back.
    const std::string maxConnections = std::to_string(clients + 16);
    std::vector<const char*> argv
        = {path.c_str(),           "--broker", "-l", "127.0.0.1", "0", "--max-conns",
           maxConnections.c_str(), nullptr};
    FPid = forkTiedToParent(SIGTERM, 127, error);
    if (FPid < 0)
        return false;
    if (FPid == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        ::execv(path.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }

    const auto start = Clock::now();
    while (secondsSince(start) < timeoutSeconds) {
        int status = 0;
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            error = program + " ended at start-up";
            return false;
        }
        FPort = ListeningPort(FPid);
        if (FPort != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error = program + " did not listen in time";
    Stop();
    return false;
}

void NcatBroker::Stop()
{
    if (FPid > 0) {
        stopChild(FPid);
        FPid = -1;
    }
}

std::string FindProgram(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}
