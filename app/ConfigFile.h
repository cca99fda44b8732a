#pragma once

#include <QString>
#include <optional>
#include <vector>

// The options file: one option a line as "name = value", the long option's name without its
// dashes; an option that may be repeated, on several lines; blank lines and lines starting
// with # left out. It knows nothing of the options themselves: the command line checks the
// names and the values, so any option the program has can be given here.
class ConfigFile {
public:
    struct Entry {
        QString Name;
        QString Value;
        int Line = 0;
        // "FILE:LINE", for a message about this entry.
        QString Where;
    };

    // The file's entries, or nullopt with error naming the file (and the line) and what is
    // wrong: it cannot be read, or a line is not "name = value".
    static std::optional<ConfigFile> Read(const QString& path, QString* error);
    // The same for text already read; path only names it in messages.
    static std::optional<ConfigFile> Parse(const QByteArray& text, const QString& path,
                                           QString* error);
    // $XDG_CONFIG_HOME/vornel-server/vornel-server.conf, or ~/.config/... without it.
    static QString DefaultPath();

    const std::vector<Entry>& Entries() const { return FEntries; }
    const QString& Path() const { return FPath; }

private:
    QString FPath;
    std::vector<Entry> FEntries;
};
