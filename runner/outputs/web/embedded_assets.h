// The files the pages load, built into the binary: the page script, the
// style sheet and the charting library (from Debian's libjs-chart.js), so
// that a page needs nothing from the internet or from the machine's paths.
#pragma once

#include <string_view>

namespace vedahost {

struct EmbeddedAsset {
  const char* path;          // as requested, "/assets/app.js"
  const char* content_type;  // with its charset
  std::string_view content;
};

// Null for a path that is not an asset.
const EmbeddedAsset* FindAsset(std::string_view path);

}  // namespace vedahost
