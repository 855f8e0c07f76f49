/*
 * Loads the canonical sheet maps into one table and answers two routes from it. The loader gives
 * up on the first bad file, so a returned table holds one parsed document per listed file, keyed
 * by the decimal text of its page tag. Both handlers dereference state.sheet_maps unchecked, so it
 * has to be set before either runs, and they serialise documents anew on each request.
 */
#include "computer_study/sheet_map_catalog.hpp"

#include <string>

#include "server/app_state.hpp"
#include "server/responses.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;

Result<SheetMapTable> load_canonical_sheet_maps(const fs::path& engine_root) {
  const fs::path data_dir = engine_root / "data";
  SheetMapTable table;
  for (std::string_view name : kCanonicalSheetMapFiles) {
    const fs::path path = data_dir / name;
    auto text = read_file_bounded(path, kSheetMapMaxBytes);
    // Bad encoding becomes the same failed Result as a read error, so one check below reports
    // both.
    if (text && !is_valid_utf8(*text)) text = fail("the file is not valid UTF-8");
    if (!text)
      return fail(std::move(text.error()).context("missing canonical sheet map " + path.string()));
    auto doc = parse_json_strict(*text);
    if (!doc)
      return fail(
          std::move(doc.error()).context("malformed JSON in canonical sheet map " + path.string()));
    // Only a plain unsigned integer counts: 4.0, -4 and "4" do not.
    const Json* tag = doc->is_object() ? json_member(*doc, "page_tag_id") : nullptr;
    // tag is null for a non-object document too, so the null test comes first.
    if (tag == nullptr || !tag->is_number_unsigned())
      return fail("missing integer page_tag_id in " + path.string());
    table.insert_or_assign(std::to_string(tag->get<std::uint64_t>()), std::move(*doc));
  }
  // insert_or_assign lets a repeated tag replace the earlier document, which shows only as a
  // smaller table: two files tagged 7 leave it one short.
  if (table.size() != kCanonicalSheetMapFiles.size())
    return fail("canonical sheet map count mismatch: loaded " + std::to_string(table.size()) +
                ", expected " + std::to_string(kCanonicalSheetMapFiles.size()));
  return table;
}

HttpResponse api_sheet_map(AppState& state, const HttpRequest&) {
  const SheetMapTable& table = *state.sheet_maps;
  auto it = table.find(std::to_string(kDefaultPageTag));
  return json_text_response(200, it == table.end() ? "{}" : dump_json(it->second));
}

HttpResponse api_sheet_maps(AppState& state, const HttpRequest&) {
  const SheetMapTable& table = *state.sheet_maps;
  // Written piece by piece rather than through one JSON value, which would
  // copy every document; the table's order is the byte order a JSON object
  // would give its keys.
  std::string body = "{\"defaultPageTag\":" + std::to_string(kDefaultPageTag) +
                     ",\"ok\":true,\"sheetCount\":" + std::to_string(table.size()) +
                     ",\"sheets\":{";
  bool first = true;
  for (const auto& [key, doc] : table) {
    if (!first) body += ',';
    first = false;
    body += dump_json(Json(key));
    body += ':';
    body += dump_json(doc);
  }
  body += "}}";
  return json_text_response(200, std::move(body));
}

}  // namespace sorvik::lab
