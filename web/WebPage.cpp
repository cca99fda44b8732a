#include "web/WebPage.h"

QString WebPageFolder()
{
    return QStringLiteral(":/web");
}
