/*
 * Ties the component's properties to the listening-socket object it owns. Active is not stored but
 * asked of that object, so it reflects the real listener. The port is only remembered here and
 * takes effect at the next opening.
 */
#include "network/TServerSocket.h"

#include "network/internal/Descriptors.h"

TServerSocket::TServerSocket(QObject* AOwner)
    : QObject(AOwner)
    , FServerSocket(std::make_unique<TServerWinSocket>(this))
{
    RaiseDescriptorLimitOnce();
}

TServerSocket::~TServerSocket()
{
    // The listening-socket object's destructor detaches first, then closes quietly.
    FServerSocket.reset();
}

bool TServerSocket::Active() const
{
    return FServerSocket->Listening();
}

void TServerSocket::SetActive(bool value)
{
    if (value)
        FServerSocket->Listen(FPort);
    else
        FServerSocket->Close();
}

void TServerSocket::SetPort(int value)
{
    // Setting the same port again is accepted even while active, since it changes nothing.
    if (value == FPort)
        return;
    if (Active())
        throw ESocketError(QStringLiteral("Can't change value while socket is active"));
    FPort = value;
}
