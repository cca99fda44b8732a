/*
 * Loads the readable files of one folder whole into memory, keyed by request path, with a media
 * type taken from the suffix.
 */
#include "network/internal/HttpPage.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace {

QByteArray ContentTypeOf(const QString& name)
{
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == u"html")
        return "text/html; charset=utf-8";
    if (suffix == u"css")
        return "text/css; charset=utf-8";
    if (suffix == u"js")
        return "text/javascript; charset=utf-8";
    if (suffix == u"svg")
        return "image/svg+xml";
    if (suffix == u"png")
        return "image/png";
    return "application/octet-stream";
}

} // namespace

HttpPage LoadHttpPage(const QString& folder)
{
    HttpPage page;
    // Without the Subdirectories flag only the folder's own files are listed, not those of folders
    // inside it.
    QDirIterator files(folder, QDir::Files);
    while (files.hasNext()) {
        QFile file(files.next());
        // A file that does not open is left out, and the rest still load.
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QString name = files.fileName();
        const HttpPageFile served {ContentTypeOf(name), file.readAll()};
        page.insert("/" + name.toUtf8(), served);
        if (name == u"index.html")
            page.insert("/", served);
    }
    return page;
}
