#pragma once

#include <QString>

// The text an error box shows for a failure message: one full stop is appended when the message
// is not empty and its last character's code, as an unsigned byte of the message's 8-bit
// encoding, lies above that of the full stop.
QString ErrorBoxText(const QString& message);

// The application title from the running executable's path: the file name without its directory,
// cut before its first full stop, every character after the first lower-cased.
QString ApplicationTitleFromPath(const QString& executablePath);
