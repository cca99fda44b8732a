#include "TApplication.h"
#include "Unit1.h"

int main(int, char* argv[])
{
    TApplication application(argv[0]);
    try {
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    } catch (...) {
        Application->ShowException(std::current_exception());
    }
    return 0;
}
