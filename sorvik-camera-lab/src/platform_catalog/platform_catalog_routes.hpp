#pragma once
// The four read-only routes of the platform catalog.

#include "server/http_types.hpp"

namespace sorvik::lab {

struct AppState;

// GET /api/sorvik/desktop/versions: the product versions catalog.
HttpResponse api_desktop_versions(AppState& state, const HttpRequest& request);
// GET /api/sorvik/platform-spec: the report over the engine root's files.
HttpResponse api_platform_spec(AppState& state, const HttpRequest& request);
// GET /sorvik/platform-docs: the documentation page.
HttpResponse platform_docs_html(AppState& state, const HttpRequest& request);
// GET /api/sorvik/platform-docs/doc/{name}: one Markdown document of docs/;
// every reply is no-store.
HttpResponse api_platform_doc_markdown(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
