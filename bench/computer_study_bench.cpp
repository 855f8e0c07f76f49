// The computer-study read paths on the shipped sheet maps: GET sheet-maps
// (all 22 documents serialised), GET deck for one sheet, and loading the
// catalogue plus building every deck, as start-up does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "computer_study/computer_study_hub.hpp"
#include "computer_study/computer_study_routes.hpp"
#include "computer_study/partner_sheets.hpp"
#include "computer_study/sheet_map_catalog.hpp"
#include "server/app_state.hpp"

namespace {

using namespace sorvik::lab;
namespace fs = std::filesystem;

const fs::path& empty_data_dir() {
  static const fs::path dir = fs::temp_directory_path() / "sorvik-study-bench-none";
  return dir;
}

AppState& loaded_state() {
  static const std::unique_ptr<AppState> state = [] {
    auto s = std::make_unique<AppState>();
    auto table = load_canonical_sheet_maps(compiled_source_root());
    if (!table) std::abort();
    s->sheet_maps = std::make_shared<const SheetMapTable>(std::move(*table));
    s->computer_study = std::make_shared<ComputerStudyHub>(empty_data_dir(), *s->sheet_maps);
    return s;
  }();
  return *state;
}

void BM_SheetMapsReply(benchmark::State& st) {
  AppState& state = loaded_state();
  for (auto _ : st) benchmark::DoNotOptimize(api_sheet_maps(state, {}).body.size());
}
BENCHMARK(BM_SheetMapsReply)->Unit(benchmark::kMillisecond);

void BM_DeckReply(benchmark::State& st) {
  AppState& state = loaded_state();
  HttpRequest request;
  request.path_params["page_tag_id"] = "20";
  for (auto _ : st) benchmark::DoNotOptimize(api_computer_study_deck(state, request).body.size());
}
BENCHMARK(BM_DeckReply)->Unit(benchmark::kMicrosecond);

void BM_LoadCatalogueAndBuildDecks(benchmark::State& st) {
  for (auto _ : st) {
    auto table = load_canonical_sheet_maps(compiled_source_root());
    if (!table) std::abort();
    ComputerStudyHub hub(empty_data_dir(), *table);
    benchmark::DoNotOptimize(hub.decks().size());
  }
}
BENCHMARK(BM_LoadCatalogueAndBuildDecks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
