#pragma once

#include "network/internal/LayerOnly.h"

#include <QByteArray>
#include <QHash>
#include <QString>

// The files of the browser clients' page, by the path they are served at ("/" for the page
// itself), each with its media type.
struct HttpPageFile {
    QByteArray ContentType;
    QByteArray Body;
};

using HttpPage = QHash<QByteArray, HttpPageFile>;

// The files in a resource folder (":/web"), each at "/" and its name, index.html also at "/".
HttpPage LoadHttpPage(const QString& folder);
