#include "app/WindowSystemStart.h"

#include "app/ExitStatus.h"

#include <QList>

#include <cstdio>
#include <cstdlib>

namespace {

// The context's texts are the logging call's literals and category names, which live as long
// as the program.
struct HeldMessage {
    QtMsgType type;
    const char* file;
    int line;
    const char* function;
    const char* category;
    QString text;
};

QString program;
QtMessageHandler previousHandler = nullptr;
QList<HeldMessage> held;

// Qt says why its platform failed in a message of its own before the fatal one, which only
// advises reinstalling.
QString platformReason()
{
    for (const HeldMessage& message : held)
        if (message.category && qstrncmp(message.category, "qt.qpa", 6) == 0)
            return message.text.trimmed();
    return QStringLiteral("no Qt platform plugin could be started");
}

void hold(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        held.append({type, context.file, context.line, context.function, context.category, text});
        return;
    }
    const QByteArray line = QStringLiteral("%1: cannot open a display (%2); --headless runs "
                                           "without one.\n")
                                .arg(program, platformReason())
                                .toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    // The half-built application object cannot be taken down in order.
    std::_Exit(ExitStatus::kUsage);
}

} // namespace

WindowSystemStart::WindowSystemStart(const QString& programName)
{
    program = programName;
    previousHandler = qInstallMessageHandler(hold);
}

WindowSystemStart::~WindowSystemStart()
{
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage& message : std::as_const(held)) {
        const QMessageLogContext context(message.file, message.line, message.function,
                                         message.category);
        previousHandler(message.type, context, message.text);
    }
    held.clear();
}
