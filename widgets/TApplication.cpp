#include "widgets/TApplication.h"

#include "runtime/Exceptions.h"
#include "runtime/Guard.h"
#include "widgets/ErrorDisplay.h"
#include "widgets/FrameText.h"
#include "widgets/PosixSignals.h"
#include "widgets/ShowCommand.h"

#include <QFile>
#include <QIcon>
#include <QTimer>
#include <QWidget>

#include <csignal>

TApplication* Application = nullptr;

namespace {

// QApplication keeps references to argc and argv for its whole life.
int qtArgc = 0;
QByteArrayList qtArguments;
QList<char*> qtArgv;

// Runs before Qt starts. The form scales its font and controls itself, from the screen's
// resolution, and keeps the window's designed size and position in real pixels; Qt's own
// scaling would instead report 96 dots per inch everywhere and enlarge the whole window.
char** argumentsFor(const QByteArrayList& arguments)
{
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qtArguments = arguments;
    qtArgv.clear();
    for (QByteArray& argument : qtArguments)
        qtArgv.append(argument.data());
    qtArgc = int(qtArgv.size());
    qtArgv.append(nullptr);
    return qtArgv.data();
}

bool isAbort(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const EAbort&) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

TApplication::TApplication(const QByteArrayList& qtArguments)
    : QApplication(qtArgc, argumentsFor(qtArguments))
    , FTitle(ApplicationTitleFromPath(applicationFilePath()))
{
    Application = this;
    if (QFile::exists(QStringLiteral(":/icons/MAINICON.png")))
        setWindowIcon(QIcon(QStringLiteral(":/icons/MAINICON.png")));
    // The main form's close box ends the process; no other window may keep it alive.
    setQuitOnLastWindowClosed(false);
    SetExceptionHandler([this](std::exception_ptr failure) { HandleException(failure); });
    // The end of a session, a closed terminal, Ctrl+C.
    FTerminationSignals = new PosixSignals({SIGTERM, SIGHUP, SIGINT}, this);
    connect(FTerminationSignals, &PosixSignals::Arrived, this, &TApplication::Terminate);
}

TApplication::TApplication(const char* programPath)
    : TApplication(QByteArrayList {QByteArray(programPath)})
{ }

TApplication::~TApplication()
{
    DestroyForms();
    SetExceptionHandler(nullptr);
    Application = nullptr;
}

void TApplication::DestroyForms()
{
    while (!FForms.isEmpty())
        delete FForms.takeLast();
    FMainForm = nullptr;
}

void TApplication::Run(const std::function<void()>& started)
{
    if (!FMainForm || FTerminated)
        return;
    connect(FMainForm, &TForm::Closed, this, &TApplication::Terminate);
    if (FShowMainForm)
        ShowWindowAs(FMainForm, ShowStateFor(PlatformShowCommand()));
    // A timer's event goes through notify, so a failure in started reaches the error display.
    if (started)
        QTimer::singleShot(0, this, started);
    exec();
}

void TApplication::Terminate()
{
    FTerminated = true;
    StopDelivering();
    // Ends every running loop, nested box loops included, after the current message.
    exit(0);
}

void TApplication::HandleException(std::exception_ptr failure)
{
    if (QWidget* grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    if (isAbort(failure))
        return;
    ShowException(failure);
}

void TApplication::ShowException(std::exception_ptr failure)
{
    ErrorDisplay::Show(FTitle, ExceptionMessage(failure));
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    bool handled = false;
    guarded([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}
