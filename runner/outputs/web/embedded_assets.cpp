/*
 * Puts three web files into the read-only data of the binary and finds them by request path.
 * VEDAHOST_EMBED sets a start and an end label around each file, Between turns the pair into a
 * view, and FindAsset searches a table of those views.
 */
#include "runner/outputs/web/embedded_assets.h"

namespace vedahost {

// Each file is included byte for byte by the assembler; the build passes
// their paths (VEDAHOST_WEB_APP_JS, ...) and rebuilds this file when they change.
#define VEDAHOST_STRINGIFY2(x) #x
// The extra step expands the argument first; used directly, # would give the text
// VEDAHOST_WEB_APP_JS instead of the path.
#define VEDAHOST_STRINGIFY(x) VEDAHOST_STRINGIFY2(x)
// The zero byte follows the end label, so it is not part of the view. extern "C" keeps the names
// unmangled, as the labels are.
#define VEDAHOST_EMBED(name, file)                          \
  __asm__(                                                  \
      ".section .rodata\n"                                  \
      ".global " #name                                      \
      "_start\n"                                            \
      ".global " #name                                      \
      "_end\n"                                              \
      ".balign 16\n" #name                                  \
      "_start:\n"                                           \
      ".incbin \"" VEDAHOST_STRINGIFY(file) "\"\n" #name    \
                                            "_end:\n"       \
                                            ".byte 0\n"     \
                                            ".previous\n"); \
  extern "C" const char name##_start[];                     \
  extern "C" const char name##_end[];

VEDAHOST_EMBED(vedahost_web_app_js, VEDAHOST_WEB_APP_JS)
VEDAHOST_EMBED(vedahost_web_style_css, VEDAHOST_WEB_STYLE_CSS)
VEDAHOST_EMBED(vedahost_web_chart_js, VEDAHOST_WEB_CHART_JS)

namespace {

std::string_view Between(const char* start, const char* end) {
  return std::string_view(start, static_cast<std::size_t>(end - start));
}

}  // namespace

const EmbeddedAsset* FindAsset(std::string_view path) {
  // Built on the first call and kept, so returned pointers stay valid. The match is exact: a path
  // with a query string finds nothing.
  static const EmbeddedAsset kAssets[] = {
      {"/assets/app.js", "text/javascript; charset=utf-8",
       Between(vedahost_web_app_js_start, vedahost_web_app_js_end)},
      {"/assets/style.css", "text/css; charset=utf-8",
       Between(vedahost_web_style_css_start, vedahost_web_style_css_end)},
      {"/assets/chart.min.js", "text/javascript; charset=utf-8",
       Between(vedahost_web_chart_js_start, vedahost_web_chart_js_end)},
  };
  for (const EmbeddedAsset& asset : kAssets) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

}  // namespace vedahost
