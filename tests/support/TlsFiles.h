#pragma once

#include <QString>

// Certificates and keys made with the openssl command for this test run, in a temporary
// folder removed at exit: a CA, a server certificate for 127.0.0.1 signed by it, a client
// certificate signed by it, and a second CA with a client certificate of its own.
namespace TlsFiles {

// False (with the reason in Problem()) when openssl could not make them.
bool Make();
QString Problem();
// The full path of a made file: "ca.pem", "server.pem", "server.key", "client.pem",
// "client.key", "other-ca.pem", "other-client.pem", "other-client.key", "empty.pem".
QString Path(const char* name);

} // namespace TlsFiles
