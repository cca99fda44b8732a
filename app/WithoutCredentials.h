#pragma once

#include <QString>

// text with what may be a user or a password in a URL (from the first "scheme://" to the last
// @ after it) replaced by "...": for every message that repeats what the operator typed, so that
// a secret put in a URL of any scheme, in any case, is never shown or logged.
QString WithoutCredentials(const QString& text);
