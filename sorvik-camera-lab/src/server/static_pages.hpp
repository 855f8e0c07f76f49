#pragma once
// The web pages, scripts, art, assets and browser module, read from disk on
// every request so a page changes without rebuilding the engine.

#include <filesystem>
#include <string>
#include <string_view>

#include "server/http_types.hpp"
#include "sorvik_common/release.hpp"

namespace sorvik::lab {

struct AppState;

// The web pages, scripts and styles, below the engine root.
inline constexpr const char* kWebPagesRelDir = release::kEngineWebDir;

// By the extension after the last "." of the file name (ASCII case ignored);
// "application/octet-stream" for any other or none.
std::string content_type_for(std::string_view file_name);

// The whole file with its content type and cache headers; 404 "Not found" for
// anything that cannot be read as a regular file.
HttpResponse serve_file(const std::filesystem::path& path);

// A page of the web-page directory through html_no_store_response, or 500
// text of missing_prefix and the system's reason without a cache header.
HttpResponse web_page_response(const AppState& state, const char* file, const char* missing_prefix);

// Whether `inner` begins with `base`, component by component.
bool is_within_dir(const std::filesystem::path& inner, const std::filesystem::path& base);

HttpResponse root_redirect(AppState& state, const HttpRequest& request);
HttpResponse camera_lab_html(AppState& state, const HttpRequest& request);
HttpResponse desk_studio_html(AppState& state, const HttpRequest& request);
HttpResponse leafmark_html(AppState& state, const HttpRequest& request);
HttpResponse phone_cam_html(AppState& state, const HttpRequest& request);
HttpResponse brunvet_blueprint_html(AppState& state, const HttpRequest& request);
HttpResponse camera_lab_web(AppState& state, const HttpRequest& request);
HttpResponse sorvik_art_file(AppState& state, const HttpRequest& request);
HttpResponse kavrano_assets(AppState& state, const HttpRequest& request);
HttpResponse sorvik_wasm(AppState& state, const HttpRequest& request);

}  // namespace sorvik::lab
