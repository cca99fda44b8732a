#include "app/CommandLine.h"
#include "app/ExitStatus.h"
#include "app/MetricsPort.h"
#include "app/OperatorRequests.h"
#include "app/RoomLog.h"
#include "app/ServerLog.h"
#include "app/ServerObservers.h"
#include "app/ServiceReadiness.h"
#include "app/StartUp.h"
#include "app/WindowSystemStart.h"
#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "room/Room.h"
#include "runtime/EventLog.h"
#include "runtime/Exceptions.h"
#include "widgets/ErrorDisplay.h"
#include "widgets/PrivateRuntimeDirectory.h"
#include "widgets/TApplication.h"

#include <QFileInfo>
#include <chrono>
#include <optional>

int main(int argc, char* argv[])
{
    const auto started = std::chrono::system_clock::now();
    // Outlive the application object, whose end stops the server, which reports it.
    ServerLog log;
    ServiceReadiness readiness;
    ServerObservers observers {&log, &readiness};
    RoomLog roomLog;
    // Before Qt starts, so that the command line is read where no display can be opened.
    CommandLineEnd end;
    const std::optional<CommandLine> read = CommandLine::Read(argc, argv, &end);
    if (!read)
        return end.Finish();
    const CommandLine& commandLine = *read;
    readiness.SetAddresses(commandLine.Server().Bind);
    if (QString error; !StartLog(commandLine, &error)) {
        const QString program = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
        return CommandLineEnd {program, true, program + QStringLiteral(": ") + error + u'\n',
                               ExitStatus::kUsage}
            .Finish();
    }
    const PrivateRuntimeDirectory runtimeDirectory(commandLine.Headless());
    std::optional<WindowSystemStart> windowSystemStart(
        std::in_place,
        QFileInfo(QString::fromLocal8Bit(commandLine.QtArguments().first())).fileName());
    TApplication application(commandLine.QtArguments());
    windowSystemStart.reset();
    // What desktops match to the menu entry: the Wayland app id is the entry's name, and the X
    // window class, which is the application name, the entry's StartupWMClass, whatever name
    // the program was started by.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.vornel.TcpMessageServer"));
    QCoreApplication::setApplicationName(QStringLiteral("vornel-server"));

    int status = ExitStatus::kNormal;
    // Gone before the forms, whose server it relays for.
    std::optional<Room> room;
    // Gone before the room and the server whose figures it serves.
    std::optional<MetricsPort> metrics;
    std::optional<OperatorRequests> requests;
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        TServerWinSocket* server = Form1->Server();
        server->Configure(commandLine.Server());
        server->SetObserver(&observers);
        // The relay's lines go through the room when there is one, else straight to the
        // clients.
        if (commandLine.Room()) {
            room.emplace(server, commandLine.Room()->Address, commandLine.Room()->Secrets, roomLog);
            server->SetLines(&*room);
        }
        if (commandLine.Metrics()) {
            metrics.emplace(*server, room ? &*room : nullptr, started);
            QString error;
            if (!metrics->Listen(*commandLine.Metrics(), &error))
                return StartUp::HeadlessFailure(error);
        }
        StartUp::FillIn(commandLine, Form1);
        requests.emplace(argc, argv, commandLine, server);
        Application->SetShowMainForm(!commandLine.Headless());
        ErrorDisplay::SetShowBoxes(!commandLine.Headless());
        Application->Run([&] { status = StartUp::Start(commandLine, Form1); });
    } catch (...) {
        if (commandLine.Headless())
            return StartUp::HeadlessFailure(ExceptionMessage(std::current_exception()));
        Application->ShowException(std::current_exception());
    }
    return status;
}
