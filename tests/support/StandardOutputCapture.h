/*
 * Points the standard output descriptor at an unnamed temporary file and keeps a duplicate of the
 * old one. The first call of Lines(), or else the destructor, puts the old one back, which ends
 * the capture for good.
 */
#pragma once

#include "runtime/EventLog.h"

#include <QByteArrayList>

#include <cstdio>
#include <unistd.h>

// Sends the process's standard output to a scratch file while it lives; Lines() gives back what
// was written, without the line ends.
class StandardOutputCapture {
public:
    StandardOutputCapture()
        : FFile(std::tmpfile())
    {
        // Text still buffered from before would otherwise land in the scratch file.
        EventLog::Flush();
        std::fflush(stdout);
        FSaved = ::dup(STDOUT_FILENO);
        ::dup2(::fileno(FFile), STDOUT_FILENO);
    }
    ~StandardOutputCapture()
    {
        Restore();
        std::fclose(FFile);
    }
    StandardOutputCapture(const StandardOutputCapture&) = delete;
    StandardOutputCapture& operator=(const StandardOutputCapture&) = delete;

    QByteArrayList Lines()
    {
        Restore();
        QByteArray written;
        std::rewind(FFile);
        char buffer[4096];
        for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, FFile)) > 0;)
            written.append(buffer, qsizetype(count));
        QByteArrayList lines = written.split('\n');
        // Output "a\nb\n" splits into "a", "b" and an empty piece, dropped here; no output gives
        // an empty list.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

private:
    void Restore()
    {
        if (FSaved < 0)
            return;
        // Buffered text belongs to the capture, so it goes out before the descriptor changes back.
        EventLog::Flush();
        std::fflush(stdout);
        ::dup2(FSaved, STDOUT_FILENO);
        ::close(FSaved);
        FSaved = -1;
    }

    std::FILE* FFile;
    int FSaved = -1;
};
