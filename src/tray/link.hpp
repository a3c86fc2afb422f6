#pragma once
// The address of the page that links a bench to Quenlo.

#include <string>

namespace trelvik::tray {

// `page` with the query keys "bench_id" and "enrollment_ref" set (each
// replacing any value of that key), the query written again with its keys
// in byte order. An address without a scheme, or with control characters,
// comes back unchanged; every part but the query stays as it was.
std::string LinkPageURL(const std::string& page, const std::string& bench_id, const std::string& enrollment_ref);

}  // namespace trelvik::tray
