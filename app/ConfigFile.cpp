/*
 * Turns the text of an options file into a list of entries in file order, each tagged with its
 * path and line. Reading hands the loaded bytes to parsing, which gives up at the first malformed
 * line, so a caller gets every entry or none.
 */
#include "app/ConfigFile.h"

#include "app/OptionFile.h"

#include <QDir>
#include <QRegularExpression>

namespace {

// A name as the long options have them: letters, digits and dashes, not starting with a dash.
const QRegularExpression kName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9-]*$"));

} // namespace

std::optional<ConfigFile> ConfigFile::Read(const QString& path, QString* error)
{
    QString reason;
    const std::optional<QByteArray> text = OptionFile::Read(path, &reason);
    if (!text) {
        *error = QStringLiteral("%1: cannot read: %2").arg(path, reason);
        return std::nullopt;
    }
    return Parse(*text, path, error);
}

std::optional<ConfigFile> ConfigFile::Parse(const QByteArray& text, const QString& path,
                                            QString* error)
{
    ConfigFile config;
    config.FPath = path;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype index = 0; index < lines.size(); ++index) {
        // Trimming also drops the carriage return that CRLF files leave after the split.
        const QString line = QString::fromUtf8(lines[index]).trimmed();
        // Counted from the split index, so skipped blank and comment lines still count.
        const int number = int(index) + 1;
        const QString where = QStringLiteral("%1:%2").arg(path).arg(number);
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // Only the first = separates: "a = b=c" gives name "a" and value "b=c".
        const qsizetype equals = line.indexOf(u'=');
        const QString name = equals < 0 ? line : line.left(equals).trimmed();
        if (equals < 0 || !kName.match(name).hasMatch()) {
            *error = QStringLiteral("%1: expected 'name = value', found '%2'").arg(where, line);
            return std::nullopt;
        }
        // An empty value is kept, and a # after the value stays part of it.
        config.FEntries.push_back({name, line.mid(equals + 1).trimmed(), number, where});
    }
    return config;
}

QString ConfigFile::DefaultPath()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // As the XDG base directories have it: a relative path there is ignored.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/vornel-server/vornel-server.conf");
}
