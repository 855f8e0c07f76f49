/*
 * Answers the platform catalog's HTTP requests, wrapping the catalog builders' JSON in responses
 * and reading single Markdown files from the engine root's docs folder. The version and report
 * handlers pass straight through to their builders and keep nothing between calls. The document
 * handler is a chain of refusals: the name is checked as text, then the file as a directory entry,
 * then its resolved location, then its content. Each step relies on the one before it, so the
 * order matters. Every exit of that chain, success or error, goes through the no-store wrapper.
 */
#include "platform_catalog/platform_catalog_routes.hpp"

#include <sys/stat.h>

#include <system_error>

#include "offline_sync/offline_sync_hub.hpp"
#include "platform_catalog/platform_catalog.hpp"
#include "server/app_state.hpp"
#include "server/responses.hpp"
#include "server/static_pages.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// One character plus ".md" is the shortest name, so "a.md" passes; the upper bound of 96 is
// inclusive.
constexpr std::size_t kMinDocNameBytes = 4;
constexpr std::size_t kMaxDocNameBytes = 96;

bool is_doc_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The byte rule already refuses "/" and "\\"; a single ASCII .md file name.
bool is_valid_doc_name(std::string_view name) {
  // The ".." test is needed because dots are allowed bytes: "a..md" passes every other rule. The
  // suffix is case-sensitive, so "A.MD" is refused.
  return name.size() >= kMinDocNameBytes && name.size() <= kMaxDocNameBytes &&
         name.ends_with(".md") && name.find("..") == std::string_view::npos &&
         std::all_of(name.begin(), name.end(), is_doc_name_byte);
}

// The first "# " line, trimmed; else the name without ".md" and dashes.
std::string doc_title(std::string_view content, std::string_view name) {
  // Takes one line off the front per turn; a last line without a newline leaves content empty and
  // ends the loop.
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming comes before the heading test, so an indented "# Guide" counts, while a bare "# "
    // shrinks to "#" and the search goes on. "## Part" does not match either.
    line = trim_unicode(line);
    if (line.size() >= 2 && line.starts_with("# ")) return std::string(line.substr(2));
  }
  return platform_catalog::title_from_doc_name(name);
}

HttpResponse doc_error(int status, std::string_view code, std::string_view message) {
  return with_no_store(api_error(status, code, message));
}

}  // namespace

HttpResponse api_desktop_versions(AppState&, const HttpRequest&) {
  return json_response(200, OfflineSyncHub::product_versions_catalog());
}

// Builds the report anew on each request, which reads the sheet files and the docs folder again.
HttpResponse api_platform_spec(AppState& state, const HttpRequest&) {
  return json_response(200, platform_catalog::build_platform_spec_report(state.engine_root));
}

HttpResponse platform_docs_html(AppState& state, const HttpRequest&) {
  return web_page_response(state, "platform-docs.html", "Missing Platform Docs UI: ");
}

HttpResponse api_platform_doc_markdown(AppState& state, const HttpRequest& request) {
  const auto param = request.path_params.find("name");
  // A missing parameter becomes an empty name, which the length rule turns into a 400.
  const std::string name = param == request.path_params.end() ? std::string() : param->second;
  if (!is_valid_doc_name(trim_unicode(name)))
    return doc_error(400, "INVALID_DOC_FILENAME",
                     "Document filename must be a single ASCII .md file inside docs/.");
  const fs::path docs_dir = state.engine_root / "docs";
  std::error_code ec;
  const fs::path real_docs = fs::canonical(docs_dir, ec);
  if (ec) return doc_error(404, "DOCS_DIR_NOT_FOUND", "Documentation directory was not found.");
  // Looked up as received: surrounding blanks are part of the name on disk.
  const fs::path candidate = docs_dir / name;
  struct stat st {};
  // lstat describes the entry itself and does not follow a symbolic link, so a link fails the
  // regular-file test below even when it points to a Markdown file.
  if (::lstat(candidate.c_str(), &st) != 0)
    return doc_error(404, "DOC_NOT_FOUND", "Requested Markdown paper was not found.");
  if (!S_ISREG(st.st_mode))
    return doc_error(403, "INVALID_DOC_TARGET",
                     "Only regular Markdown files inside docs/ may be read.");
  const fs::path real_doc = fs::canonical(candidate, ec);
  if (ec) return doc_error(404, "DOC_NOT_FOUND", "Requested Markdown paper could not be resolved.");
  // Both sides are canonical paths here; comparing against the unresolved docs_dir would refuse
  // valid documents whenever the engine root is reached through a link.
  if (!is_within_dir(real_doc, real_docs))
    return doc_error(403, "DOC_PATH_OUTSIDE_ROOT", "Requested path resolves outside docs/.");
  auto content = read_file_bounded(real_doc, platform_catalog::kMaxMarkdownDocBytes);
  if (!content || !is_valid_utf8(*content))
    return doc_error(500, "DOC_READ_FAILED", "Failed to read Markdown specification file.");
  // Size and title are taken before the content is moved into the body; afterwards the string no
  // longer holds the text.
  const std::size_t bytes = content->size();
  std::string title = doc_title(*content, name);
  Json body{{"bytes", bytes},
            {"content", std::move(*content)},
            {"filename", name},
            {"ok", true},
            {"path", std::string(platform_catalog::kDocsDisplayPrefix) + name},
            {"title", std::move(title)}};
  return with_no_store(json_response(200, body));
}

}  // namespace sorvik::lab
