#pragma once

// Helpers of fetch.cpp that its tests check on their own; not part of the services' interface.

#include <QUrl>

namespace korvid::appservices {

/// Same scheme, host and port (default ports filled in).
bool sameOrigin(const QUrl& a, const QUrl& b);

}  // namespace korvid::appservices
