#pragma once

#include "widgets/CommandLine.h"
#include "widgets/TForm.h"

#include <QApplication>
#include <QList>
#include <exception>

class TerminationSignals;

// The application object: the GUI thread's event loop with one guard around every event it
// delivers, the error display, the title and icon, and the forms it owns. Exactly one exists.
class TApplication : public QApplication {
    Q_OBJECT

public:
    // Reads the command line (CommandLine) before Qt starts and hands Qt its own options. The
    // title comes from the running executable itself, whatever name it was started by.
    TApplication(int argc, char* argv[]);
    // For tests and tools that read their own arguments: Qt is handed only the program's path.
    explicit TApplication(const char* programPath);
    ~TApplication() override;

    void Initialize() { }

    // Creates a form from its description. The first form created becomes the main form.
    // On failure reference is reset to none and the exception goes to the caller.
    template <class Form> void CreateForm(Form*& reference)
    {
        reference = nullptr;
        Form* form = TForm::Create<Form>(this);
        FForms.append(form);
        if (!FMainForm)
            FMainForm = form;
        reference = form;
    }

    // Shows the main form as the launcher asked, with what the command line puts in it, and runs
    // the event loop until termination.
    void Run();
    // Sets the terminate flag: the event loop ends after the current message.
    void Terminate();
    bool Terminated() const { return FTerminated; }

    // The error display with the guard's extras: releases the mouse grab and drops EAbort.
    void HandleException(std::exception_ptr failure);
    // The error display itself: the box for the failure's message.
    void ShowException(std::exception_ptr failure);

    // The teardown: destroys the forms, the last created first, each with its components.
    // Runs at process exit; no handler runs and no control is written meanwhile.
    void DestroyForms();

    QString Title() const { return FTitle; }
    TForm* MainForm() const { return FMainForm; }

    bool notify(QObject* receiver, QEvent* event) override;

private:
    explicit TApplication(CommandLine commandLine);

    CommandLine FCommandLine;
    QString FTitle;
    QList<TForm*> FForms;
    TForm* FMainForm = nullptr;
    bool FTerminated = false;
    TerminationSignals* FTerminationSignals = nullptr;
};

extern TApplication* Application;
