#pragma once

#include "runtime/Exceptions.h"

#include <QString>

// A failure of the network layer: a failed socket call in the socket-error form, a socket that
// cannot be made, a notification that carries an error code, or a setting refused while active.
class ESocketError : public Exception {
public:
    using Exception::Exception;

    // "Windows socket error: %s (%d), on API '%s'" for the failed call api with errno code.
    static ESocketError Failed(int code, const char* api);
    // "Asynchronous socket error %d": a readiness report that came with an error code.
    static ESocketError Asynchronous(int code);
};

// The system's description of an errno code, trimmed for the socket-error form.
QString SocketErrorDescription(int code);

// Drops trailing blanks, control characters and full stops: the form puts its own punctuation
// after the description.
QString TrimErrorDescription(QString text);
