#pragma once

#include <QString>

// The files a listener speaks TLS with: a PEM certificate (which may hold its chain) and its
// key and, when client certificates are required, the PEM file of the CA they must chain to.
// All empty: the listener speaks plain TCP. Resumption: TLS 1.3 clients are given session
// tickets, with which they may later skip the full handshake.
struct TlsSettings {
    QString CertificateFile;
    QString KeyFile;
    QString ClientCaFile;
    bool Resumption = true;

    bool Enabled() const
    {
        return !CertificateFile.isEmpty() || !KeyFile.isEmpty() || !ClientCaFile.isEmpty()
            || !Resumption;
    }
};

// What is wrong with settings as one line (a missing half, a file that cannot be read, a key
// that does not match its certificate, a CA file with no certificate, a setting of TLS without
// a certificate), or an empty text when a
// listener can use them.
QString TlsSettingsProblem(const TlsSettings& settings);
