/*
 * Runs the real main window as the relay under load and returns what was measured. The event loop
 * stays on the calling thread: a zero-delay timer starts the server, then a worker thread blocks
 * in the generator and posts its marks and its result back as queued calls. The code here
 * therefore touches the window and the server on one thread only. A repeating timer samples peaks,
 * closes modal boxes and enforces a time limit. The loop ends first, then the worker is joined,
 * and only then is the run summed up.
 */
#include "OurRelay.h"

#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "runtime/Exceptions.h"
#include "widgets/TApplication.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

// How often the window's state is sampled and stray boxes are answered.
constexpr int kSampleIntervalMs = 20;
// Time allowed beyond the load's own limit for starting and ending the program.
constexpr double kMarginSeconds = 15;

// Rethrows the stored exception to find its type. The program's own Exception is tried first
// because its text comes from Message(); anything that is neither class still gets a fixed text to
// put in the notes.
std::string describe(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Exception& e) {
        return e.Message().toStdString();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace

RelayRun RunOurRelay(GeneratorProcess& generator, double timeoutSeconds, const char* programPath,
                     int ioThreads)
{
    RelayRun run;
    run.name = "ours (offscreen window)";
    // Has to be set before the application object is built, since Qt picks its platform then. A
    // value already in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    TApplication application(programPath);
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        if (ioThreads > 0) {
            ServerSettings settings;
            settings.IoThreads = ioThreads;
            Form1->Server()->Configure(settings);
        }
    } catch (...) {
        run.notes.push_back("the main window cannot be created: "
                            + describe(std::current_exception()));
        return run;
    }
    // Read back from the server rather than taken from the argument, so the title names the count
    // in use: 1 gives "1 io thread)", 8 gives "8 io threads)".
    const int threads = Form1->Server()->IoThreads();
    run.name = "ours (offscreen window, " + std::to_string(threads) + " io thread"
        + (threads == 1 ? ")" : "s)");
    run.figures["ioThreads"] = threads;

    std::thread worker;
    // Null until Start is pressed and again if it fails, so the counter, the sampler and the
    // closing call test it before use.
    TServerWinSocket* server = nullptr;
    RelayWatch watch(::getpid(), [&] { return server ? server->Batches() : 0; });
    std::uint64_t wakeupsAtStart = 0;
    std::uint64_t wakeupsAtEnd = 0;
    int peakConnections = 0;
    int peakShown = 0;
    bool loadEnded = false;
    QElapsedTimer clock;
    clock.start();

    // Typing the port and pressing Start, exactly as an operator would.
    QTimer::singleShot(0, &application, [&] {
        Form1->TypePort(QStringLiteral("0"));
        Form1->PressStart(TForm1::StartBy::Button);
        server = Form1->Server();
        const int port = server->LocalPort();
        // Port 0 lets the system choose, so the real port is read back; the range test also covers
        // the narrowing to uint16_t below.
        if (!server->Listening() || port <= 0 || port > 65535) {
            run.notes.push_back("Start did not make the server listen");
            server = nullptr;
            Form1->close();
            return;
        }
        run.extras.push_back({"status line after Start", Form1->Showing().Status.toStdString()});
        // Taken before the worker exists, so that batches from before the load are not charged to
        // it.
        wakeupsAtStart = server->Batches();
        worker = std::thread([&, port] {
            // Measured on the window's thread, where the server lives, while the load waits.
            // (bounded, should the window's loop have ended meanwhile).
            const auto onMark = [&](const std::string& name) {
                // Shared with the queued call: if the wait below gives up after 30 seconds, a late
                // call can still set the promise without touching a dead local.
                auto taken = std::make_shared<std::promise<void>>();
                std::future<void> done = taken->get_future();
                QMetaObject::invokeMethod(
                    &application,
                    [&watch, name, taken] {
                        watch.Mark(name);
                        taken->set_value();
                    },
                    Qt::QueuedConnection);
                done.wait_for(std::chrono::seconds(30));
            };
            loadgen::Result result;
            std::string error;
            const bool ok = generator.Run(uint16_t(port), loadgen::RelayFormat::PrefixedToAll,
                                          timeoutSeconds, onMark, result, error);
            // The result and error are copied into the call, because the worker's locals may be
            // gone when the window's thread runs it.
            QMetaObject::invokeMethod(
                &application,
                [&, ok, result, error] {
                    run.haveResult = ok;
                    run.result = result;
                    if (!ok)
                        run.notes.push_back(error);
                    if (server)
                        wakeupsAtEnd = server->Batches();
                    watch.Ended();
                    loadEnded = true;
                    Form1->close();
                },
                Qt::QueuedConnection);
        });
    });

    // Samples the window, answers any error box (nobody is there to press OK) and ends the loop
    // should the load never report back.
    QTimer sampler;
    sampler.setInterval(kSampleIntervalMs);
    QObject::connect(&sampler, &QTimer::timeout, &application, [&] {
        if (server)
            peakConnections = std::max(peakConnections, server->ActiveConnections());
        bool isNumber = false;
        // The field is text; while it holds no number the sample is skipped instead of counting as
        // 0.
        const int shown = Form1->Showing().Connections.toInt(&isNumber);
        if (isNumber)
            peakShown = std::max(peakShown, shown);
        // A box run with exec() spins its own event loop, in which this timer still fires and can
        // close it. Only message boxes leave their text in the notes.
        if (QWidget* modal = QApplication::activeModalWidget()) {
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                run.notes.push_back("error box: " + box->text().toStdString());
            modal->close();
        }
        // A limit of 45 seconds gives 45 + 15 = 60, so the loop is ended after 60,000 ms.
        if (!loadEnded && clock.elapsed() > qint64((timeoutSeconds + kMarginSeconds) * 1000)) {
            run.notes.push_back("the load did not end in time; the window was closed");
            loadEnded = true;
            Application->Terminate();
        }
    });
    sampler.start();

    Application->Run();
    sampler.stop();
    // There is no worker if Start failed. After a timeout this waits until the generator's Run
    // returns, as the worker still refers to locals of this function.
    if (worker.joinable())
        worker.join();

    run.extras.push_back({"server's peak connection count", std::to_string(peakConnections)});
    run.extras.push_back({"peak shown in connections field", std::to_string(peakShown)});
    // The minimum keeps the unsigned difference from wrapping when the end was never recorded: 0 -
    // min(0, 12) is 0, while 500 - min(500, 12) is 488.
    run.extras.push_back({"server wakeups during the load",
                          std::to_string(wakeupsAtEnd - std::min(wakeupsAtEnd, wakeupsAtStart))});
    run.figures["wakeups"] = double(wakeupsAtEnd - std::min(wakeupsAtEnd, wakeupsAtStart));
    watch.AddTo(run, run.result.clients);
    return run;
}
