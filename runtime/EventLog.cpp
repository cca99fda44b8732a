#include "EventLog.h"

// Placeholder until the command line's --log lands: nothing is ever enabled.
namespace EventLog {

void Enable() { }
bool Enabled()
{
    return false;
}
void Listening(int) { }
void Stopped() { }
void Connected(const QString&) { }
void Received(const QString&, QByteArrayView) { }
void Disconnected(const QString&) { }
void Error(const QString&, bool) { }

} // namespace EventLog
