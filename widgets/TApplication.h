#pragma once

#include "widgets/TForm.h"

#include <QApplication>
#include <QByteArrayList>
#include <QList>
#include <exception>
#include <functional>

class PosixSignals;

// The application object: the GUI thread's event loop with one guard around every event it
// delivers, the error display, the title and icon, and the forms it owns. Exactly one exists.
class TApplication : public QApplication {
    Q_OBJECT

public:
    // Starts Qt with qtArguments: the program's path first, then Qt's own options (-platform,
    // -style and the like), each with its value; the program reads its own options beforehand.
    // The title comes from the running executable itself, whatever name it was started by.
    explicit TApplication(const QByteArrayList& qtArguments);
    // Qt is handed only the program's path.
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

    // Whether Run shows the main form; a program that serves without a window clears it.
    void SetShowMainForm(bool show) { FShowMainForm = show; }
    bool ShowMainForm() const { return FShowMainForm; }

    // Shows the main form as the launcher asked and runs the event loop until termination.
    // started, if given, runs once from the event loop, after the form is shown, under the same
    // guard as every event.
    void Run(const std::function<void()>& started = {});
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
    QString FTitle;
    QList<TForm*> FForms;
    TForm* FMainForm = nullptr;
    bool FShowMainForm = true;
    bool FTerminated = false;
    PosixSignals* FTerminationSignals = nullptr;
};

extern TApplication* Application;
