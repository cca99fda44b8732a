#include "app/ServerLog.h"
#include "forms/Unit1.h"
#include "network/TServerWinSocket.h"
#include "runtime/EventLog.h"
#include "widgets/TApplication.h"

int main(int argc, char* argv[])
{
    TApplication application(argc, argv);
    ServerLog log;
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        if (EventLog::Enabled())
            Form1->ServerSocket1->Socket()->SetObserver(&log);
        Application->Run();
    } catch (...) {
        Application->ShowException(std::current_exception());
    }
    return 0;
}
