#pragma once

#include <QString>

// The resource folder of the browser clients' page, for whoever serves it.
QString WebPageFolder();
