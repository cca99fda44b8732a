#pragma once

#include <QString>

// The files a listener speaks TLS with: a PEM certificate (which may hold its chain) and its
// key and, when client certificates are required, the PEM file of the CA they must chain to.
// All empty: the listener speaks plain TCP.
struct TlsSettings {
    QString CertificateFile;
    QString KeyFile;
    QString ClientCaFile;

    bool Enabled() const
    {
        return !CertificateFile.isEmpty() || !KeyFile.isEmpty() || !ClientCaFile.isEmpty();
    }
};

// What is wrong with settings as one line (a missing half, a file that cannot be read, a key
// that does not match its certificate, a CA file with no certificate), or an empty text when a
// listener can use them.
QString TlsSettingsProblem(const TlsSettings& settings);
