#pragma once

#include <QTemporaryDir>
#include <optional>

// Qt looks for the session's runtime directory ($XDG_RUNTIME_DIR) as it starts its platform;
// where the environment names none, as for root over ssh or under a service manager, it warns on
// standard error and falls back to a directory under /tmp that every program of the user
// shares. A program that opens no display needs nothing of a session there, so it gets a
// directory of its own: made private (0700) before Qt starts, named in the environment, removed
// at the end. An environment that names one keeps it.
class PrivateRuntimeDirectory {
public:
    // Does nothing unless wanted; exists around the application object.
    explicit PrivateRuntimeDirectory(bool wanted);
    ~PrivateRuntimeDirectory();

    PrivateRuntimeDirectory(const PrivateRuntimeDirectory&) = delete;
    PrivateRuntimeDirectory& operator=(const PrivateRuntimeDirectory&) = delete;

private:
    std::optional<QTemporaryDir> FDirectory;
};
