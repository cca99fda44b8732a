#include "app/StartUp.h"

#include "app/CommandLine.h"
#include "app/ExitStatus.h"
#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "runtime/EventLog.h"
#include "runtime/Exceptions.h"
#include "widgets/FrameText.h"
#include "widgets/TApplication.h"

#include <cstdio>

namespace StartUp {

void FillIn(const CommandLine& commandLine, TForm1* form)
{
    if (commandLine.PortText())
        form->TypePort(*commandLine.PortText());
}

int Start(const CommandLine& commandLine, TForm1* form)
{
    if (!commandLine.Headless()) {
        if (commandLine.Listen())
            form->PressStart(TForm1::StartBy::Button);
        return ExitStatus::kNormal;
    }
    // Start's own handler, so that its failure comes here rather than to an error box that
    // no one would see.
    try {
        form->PressStart(TForm1::StartBy::Handler);
        return ExitStatus::kNormal;
    } catch (...) {
        const QString reason = ErrorBoxText(ExceptionMessage(std::current_exception()));
        Application->Terminate();
        return HeadlessFailure(
            QStringLiteral("cannot listen on port %1: %2").arg(form->PortText(), reason));
    }
}

int HeadlessFailure(const QString& message)
{
    // The log's line reads as the window's error box would.
    EventLog::Error(message, true);
    const QByteArray line
        = (QCoreApplication::applicationName() + QStringLiteral(": ") + message + u'\n')
              .toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    return ExitStatus::kCannotListen;
}

} // namespace StartUp
