/*
 * Runs a relay as a child process: picks a port, spawns the program, tries to connect until it
 * listens, reads its memory from /proc and ends it with signals. Certificate::Make has to succeed
 * before a Start with TLS, which passes its file paths on the command line. FPid ties the rest
 * together: Start sets it, ResidentKiB and Stop use it, and Stop puts it back to -1, so stopping
 * twice does nothing.
 */
#include "TlsRelays.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tlsbench {

namespace {

bool RunQuietly(const std::string& command)
{
    // Only exit status 0 counts as success, so a command the shell cannot find is a failure too.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A port nothing listens on now, from the system's choice.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets bind choose a free one; getsockname then tells which. If either
    // fails, the result is 0.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected
        = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

pid_t Spawn(const std::vector<std::string>& arguments)
{
    // The pointers lead into the strings of arguments, which outlive the spawn call. The null at
    // the end marks where the list stops.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns the error instead of setting errno, and looks up a name without a
    // slash, such as ncat, on PATH.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

Certificate::~Certificate()
{
    // Empty when no folder was ever made, and then there is nothing to remove.
    if (!FFolder.empty())
        RunQuietly("rm -rf '" + FFolder + "'");
}

bool Certificate::Make(std::string& error)
{
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char folder[] = "/tmp/tls-bench-XXXXXX";
    if (!::mkdtemp(folder)) {
        error = "no temporary folder";
        return false;
    }
    // Set before openssl runs: the two file paths are built from it, and the destructor removes
    // the folder even if openssl fails.
    FFolder = folder;
    const std::string made = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
                             " -nodes -days 2 -subj /CN=127.0.0.1 -keyout '"
        + KeyFile() + "' -out '" + CertFile() + "'";
    if (!RunQuietly(made)) {
        error = "openssl could not make a certificate";
        return false;
    }
    return true;
}

bool Relay::Start(const Certificate& certificate, int clients, bool tls, std::string& error)
{
    FPort = FreePort();
    const std::string port = std::to_string(FPort);
    std::vector<std::string> arguments;
    if (FExecutable.empty()) {
        // For 1000 clients the limit is 1016, which leaves room for the connections Accepts makes.
        arguments = {"ncat",
                     "--broker",
                     "-l",
                     "127.0.0.1",
                     port,
                     "--max-conns",
                     std::to_string(clients + 16)};
        if (tls)
            arguments.insert(arguments.begin() + 1,
                             {"--ssl", "--ssl-cert", certificate.CertFile(), "--ssl-key",
                              certificate.KeyFile()});
    } else {
        arguments = {FExecutable, "-platform", "offscreen", "--listen", "--port", port};
        if (tls)
            arguments.insert(
                arguments.end(),
                {"--tls-cert", certificate.CertFile(), "--tls-key", certificate.KeyFile()});
    }
    FPid = Spawn(arguments);
    if (FPid < 0) {
        error = "cannot start " + arguments[0];
        return false;
    }
    // A plain connect is enough to see it listen; the handshake it never starts times out.
    for (int i = 0; i < 200; ++i) {
        if (Accepts(FPort))
            return true;
        // 200 tries at 50 ms allow about ten seconds. A child that exits early is noticed only
        // when they run out.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = FName + " does not accept connections on port " + port;
    Stop();
    return false;
}

void Relay::Stop()
{
    // Besides having nothing to stop, kill with 0 or -1 would signal a whole group of processes.
    if (FPid <= 0)
        return;
    ::kill(FPid, SIGTERM);
    int status = 0;
    // waitpid gives 0 while the child still runs, so it has about five seconds to end by itself.
    for (int i = 0; i < 100 && ::waitpid(FPid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // If the loop has already collected the child, this returns -1, not 0, and no SIGKILL is sent.
    if (::waitpid(FPid, &status, WNOHANG) == 0) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
    }
    FPid = -1;
}

long Relay::ResidentKiB() const
{
    std::ifstream status("/proc/" + std::to_string(FPid) + "/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
    // Reached when the process is gone or its status has no VmRSS line.
    return -1;
}

} // namespace tlsbench
