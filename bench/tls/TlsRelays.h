#pragma once

// The two relays the TLS benchmark compares, each a child process on a port of 127.0.0.1:
// ours, the real program on Qt's offscreen platform with --tls-cert and --tls-key, and
// `ncat --ssl --broker` with the same certificate and key. Each is stopped by its destructor.

#include <string>
#include <sys/types.h>

namespace tlsbench {

// A certificate and key for 127.0.0.1 made with the openssl command in a temporary folder,
// removed by the destructor.
class Certificate {
public:
    Certificate() = default;
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    ~Certificate();

    bool Make(std::string& error);
    std::string CertFile() const { return FFolder + "/server.pem"; }
    std::string KeyFile() const { return FFolder + "/server.key"; }

private:
    std::string FFolder;
};

class Relay {
public:
    // ours: the program at executable; or ncat (executable empty) as found on PATH.
    Relay(std::string name, std::string executable)
        : FName(std::move(name))
        , FExecutable(std::move(executable))
    { }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay() { Stop(); }

    // Starts it on a free port and waits until it accepts connections; with tls false, ours
    // speaks plain TCP (for the idle memory beside TLS).
    bool Start(const Certificate& certificate, int clients, bool tls, std::string& error);
    void Stop();
    const std::string& Name() const { return FName; }
    int Port() const { return FPort; }
    // The relay's resident memory now, in KiB (VmRSS), or -1.
    long ResidentKiB() const;

private:
    std::string FName;
    std::string FExecutable;
    pid_t FPid = -1;
    int FPort = 0;
};

} // namespace tlsbench
