#include "forms/Unit1.h"

#include "network/TCustomWinSocket.h"
#include "network/TServerWinSocket.h"
#include "runtime/IntegerText.h"

#include <QVarLengthArray>

TForm1* Form1 = nullptr;

namespace {

// The status text of a read of Received bytes. A stream reads the same count time after time:
// the text of the latest count is kept rather than written out anew for each read.
const QString& ReceivedText(int Received)
{
    static int LatestCount = -1;
    static QString LatestText;
    if (Received != LatestCount) {
        LatestText = IntToStr(Received) + QStringLiteral(" bytes received!");
        LatestCount = Received;
    }
    return LatestText;
}

} // namespace

// Start: listen on the typed port.
void TForm1::Button1Click(TObject*)
{
    ServerSocket1->SetPort(StrToInt(Edit1->Text()));
    ServerSocket1->SetActive(true);
    Button1->SetEnabled(false);
    Button2->SetEnabled(true);
    StatusBar1->SetSimpleText(QStringLiteral("Server Started! Listening ..."));
    Edit4->SetText(IntToStr(ServerSocket1->Socket()->ActiveConnections()));
}

// Stop: close the listener and every client connection.
void TForm1::Button2Click(TObject*)
{
    ServerSocket1->SetActive(false);
    Button1->SetEnabled(true);
    Button2->SetEnabled(false);
    StatusBar1->SetSimpleText(QStringLiteral("Server Stopped!"));
    Edit4->SetText(IntToStr(ServerSocket1->Socket()->ActiveConnections()));
}

// The connections field counts the clients that are still open: neither one that is leaving
// nor one whose release is still pending.
void TForm1::ServerSocket1ClientConnect(TObject*, TCustomWinSocket* Socket)
{
    StatusBar1->SetSimpleText(QStringLiteral("Connected from ") + Socket->RemoteAddress());
    Edit4->SetText(IntToStr(ServerSocket1->Socket()->OpenConnections()));
}

void TForm1::ServerSocket1ClientDisconnect(TObject*, TCustomWinSocket* Socket)
{
    Edit4->SetText(IntToStr(ServerSocket1->Socket()->OpenConnections()));
    StatusBar1->SetSimpleText(QStringLiteral("Disconnected from ") + Socket->RemoteAddress());
}

// One read of at most 255 bytes, shown and relayed as "<sender>: <text>" to every client,
// the sender included, oldest first. The text ends at the first zero byte.
void TForm1::ServerSocket1ClientRead(TObject*, TCustomWinSocket* Socket)
{
    char Buffer[256];
    const int Received = Socket->ReceiveBuf(Buffer, sizeof Buffer - 1);
    if (Received <= 0)
        return; // nothing arrived: nothing to show or relay
    // The text runs up to the first zero byte.
    const QByteArrayView Text(Buffer, qstrnlen(Buffer, uint(Received)));
    const QString Sender = Socket->RemoteAddress();

    Edit2->SetLocal8BitText(Text);
    Edit3->SetText(Sender);
    StatusBar1->SetSimpleText(ReceivedText(Received));

    // Built once, on the stack (the sender's text as toLatin1() gives it), and handed as it is
    // to the server's way out for lines, which sends it to every connection of the list, oldest
    // first, asking the count anew before each send; or first takes it through whatever the
    // program put on that way.
    QVarLengthArray<char, 320> Line;
    Line.reserve(Sender.size() + 2 + Text.size());
    for (const QChar Character : Sender)
        Line.append(Character.unicode() > 0xff ? '?' : char(Character.unicode()));
    Line.append(": ", 2);
    Line.append(Text.data(), Text.size());
    ServerSocket1->Socket()->Lines().Send(QByteArrayView(Line.data(), Line.size()));
}

TServerWinSocket* TForm1::Server() const
{
    return ServerSocket1->Socket();
}

void TForm1::TypePort(const QString& PortText)
{
    Edit1->SetText(PortText);
}

QString TForm1::PortText() const
{
    return Edit1->Text();
}

void TForm1::PressStart(StartBy How)
{
    if (How == StartBy::Button)
        Button1->click();
    else
        Button1Click(Button1);
}

TForm1::Shown TForm1::Showing() const
{
    return {StatusBar1->SimpleText(), Edit4->Text()};
}
