/*
 * Turns a message and a path into display text by plain string rules.
 */
#include "widgets/FrameText.h"

#include <QFileInfo>

QString ErrorBoxText(const QString& message)
{
    const QByteArray bytes = message.toLocal8Bit();
    if (bytes.isEmpty() || static_cast<unsigned char>(bytes.back()) <= '.')
        return message;
    return message + u'.';
}

QString ApplicationTitleFromPath(const QString& executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    // MYTOOL.v2.exe is cut to MYTOOL and ends as Mytool; .tool is cut to nothing.
    if (const qsizetype dot = name.indexOf(u'.'); dot >= 0)
        name.truncate(dot);
    if (name.isEmpty())
        return name;
    return name.left(1) + name.mid(1).toLower();
}
