#pragma once

#include "network/TCustomWinSocket.h"
#include "network/TServerSocket.h"
#include "widgets/TButton.h"
#include "widgets/TEdit.h"
#include "widgets/TForm.h"
#include "widgets/TLabel.h"
#include "widgets/TStatusBar.h"

class TServerWinSocket;

// The main window: a port field with Start and Stop, the latest message with its sender, the
// number of connected clients and a status line. Its layout, texts and event bindings are in
// its form description (Unit1.json); the class holds the components and the five handlers.
class TForm1 : public TForm {
    Q_OBJECT
    Q_PROPERTY(TStatusBar* StatusBar1 MEMBER StatusBar1)
    Q_PROPERTY(TLabel* Label1 MEMBER Label1)
    Q_PROPERTY(TEdit* Edit1 MEMBER Edit1)
    Q_PROPERTY(TLabel* Label2 MEMBER Label2)
    Q_PROPERTY(TLabel* Label3 MEMBER Label3)
    Q_PROPERTY(TEdit* Edit2 MEMBER Edit2)
    Q_PROPERTY(TEdit* Edit3 MEMBER Edit3)
    Q_PROPERTY(TButton* Button1 MEMBER Button1)
    Q_PROPERTY(TButton* Button2 MEMBER Button2)
    Q_PROPERTY(TServerSocket* ServerSocket1 MEMBER ServerSocket1)
    Q_PROPERTY(TLabel* Label4 MEMBER Label4)
    Q_PROPERTY(TEdit* Edit4 MEMBER Edit4)

public:
    using TForm::TForm;

    TStatusBar* StatusBar1 = nullptr;
    TLabel* Label1 = nullptr;
    TEdit* Edit1 = nullptr;
    TLabel* Label2 = nullptr;
    TLabel* Label3 = nullptr;
    TEdit* Edit2 = nullptr;
    TEdit* Edit3 = nullptr;
    TButton* Button1 = nullptr;
    TButton* Button2 = nullptr;
    TServerSocket* ServerSocket1 = nullptr;
    TLabel* Label4 = nullptr;
    TEdit* Edit4 = nullptr;

    Q_INVOKABLE void Button1Click(TObject* Sender);
    Q_INVOKABLE void Button2Click(TObject* Sender);
    Q_INVOKABLE void ServerSocket1ClientConnect(TObject* Sender, TCustomWinSocket* Socket);
    Q_INVOKABLE void ServerSocket1ClientDisconnect(TObject* Sender, TCustomWinSocket* Socket);
    Q_INVOKABLE void ServerSocket1ClientRead(TObject* Sender, TCustomWinSocket* Socket);

    // The one way in for the program's start-up and the bench, which hold no field of the form.
    // How Start is pressed: as the operator presses it (a failure opens the error box), or by
    // calling its handler (a failure is raised to the caller).
    enum class StartBy { Button, Handler };
    // The server behind the window, to set up before it starts.
    TServerWinSocket* Server() const;
    // Puts PortText in the port field, as if typed there; Start reads it by the same rules.
    void TypePort(const QString& PortText);
    QString PortText() const;
    void PressStart(StartBy How);
    // What the window shows: the status line and the connections field.
    struct Shown {
        QString Status;
        QString Connections;
    };
    Shown Showing() const;
};

extern TForm1* Form1;
