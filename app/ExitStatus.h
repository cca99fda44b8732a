#pragma once

// How the process ends, as scripts and service managers read it.
namespace ExitStatus {

// The window was closed, a termination signal came, or --help or --version was printed.
constexpr int kNormal = 0;
// A command line that cannot be read, output of --help or --version that cannot be written, or
// no display to open without --headless.
constexpr int kUsage = 1;
// --headless, and the server cannot listen: the port is taken, not allowed, or no number.
constexpr int kCannotListen = 2;

} // namespace ExitStatus
