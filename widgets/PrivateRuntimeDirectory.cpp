#include "widgets/PrivateRuntimeDirectory.h"

#include <QDir>
#include <QFile>

namespace {
const char* const kVariable = "XDG_RUNTIME_DIR";
}

PrivateRuntimeDirectory::PrivateRuntimeDirectory(bool wanted)
{
    if (!wanted || !qEnvironmentVariableIsEmpty(kVariable))
        return;
    FDirectory.emplace(QDir::tempPath() + QStringLiteral("/vornel-server-runtime-XXXXXX"));
    // Without one, Qt falls back and warns as before.
    if (!FDirectory->isValid()) {
        FDirectory.reset();
        return;
    }
    qputenv(kVariable, QFile::encodeName(FDirectory->path()));
}

PrivateRuntimeDirectory::~PrivateRuntimeDirectory()
{
    if (FDirectory)
        qunsetenv(kVariable);
}
