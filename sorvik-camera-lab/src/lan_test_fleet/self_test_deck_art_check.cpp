// Self-test check 18: every canonical deck of a private study hub holds the
// expected flashcards, each pointing at a safe, present art file with a
// valid badge and image fit, and every art file the decks need exists.

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "computer_study/computer_study_hub.hpp"
#include "computer_study/flashcard_visuals.hpp"
#include "computer_study/sheet_map_catalog.hpp"
#include "lan_test_fleet/self_test_checks.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// The tags are visited in this order, and the first fault ends the run, so a failure names the
// earliest bad deck in this list. The "22" in the two summary texts is typed out there, so a
// change in the number of tags has to be carried into both.
constexpr std::array<std::uint32_t, 22> kCanonicalTags{4,  16, 17, 18, 19, 20, 21, 22, 23, 29, 30,
                                                       31, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};
// Sum over the 22 decks. The exact rules in deck_count_fault fix 51 of them (3 decks of 4, one of
// 3, 6 decks of 6), which leaves 58 for the other 12 decks. The mismatch text spells out 109 as
// well, so both change together.
constexpr std::size_t kExpectedCardTotal = 109;
constexpr std::string_view kArtUrlPrefix = "/sorvik/art/";
constexpr std::array<std::string_view, 6> kBadges{"math",   "color",   "story",
                                                  "phrase", "grammar", "vocabulary"};
// The photo series drawn to fill a card; the same set the study hub fits.
constexpr std::array<std::string_view, 3> kWidescreenPrefixes{"qb7_", "en1_", "en2_"};
// Matched by prefix alone, whatever the extension, and consulted after the SVG and widescreen
// tests have declined the name.
constexpr std::array<std::string_view, 11> kStandalonePrefixes{
    "animal_", "job_",  "math_", "vi_",   "en_beg_", "story_khe_",
    "travel_", "vi40_", "vi41_", "en42_", "en43_"};
constexpr std::array<std::string_view, 6> kDotMatchLeads{"1. ", "2. ", "3. ", "A. ", "B. ", "C. "};

bool is_dot_match_sheet(std::uint32_t tag) {
  return tag == 21 || tag == 22 || tag == 23 || tag == 31;
}

// A floor of three cards applies to each deck, then an exact count to the tags that have one. Tag
// 22 with 3 cards passes the floor but fails the rule of 4, while tag 16 with 3 cards passes here
// and can then only be caught by the grand total.
std::optional<std::string> deck_count_fault(std::uint32_t tag, std::size_t count) {
  if (count < 3) return fmt::format("sheet #{} expected >= 3 flashcards, got {}", tag, count);
  if (tag >= 21 && tag <= 23 && count != 4)
    return fmt::format("sheet #{} expected 4 complete travel flashcards, got {}", tag, count);
  if (tag == 31 && count != 3)
    return fmt::format("sheet #31 expected 3 complete Saigon flashcards, got {}", count);
  if (tag >= 34 && tag <= 39 && count != 6)
    return fmt::format("sheet #{} expected 6 beginner illustrated flashcards, got {}", tag, count);
  return std::nullopt;
}

// An absent key and a non-string value both become "", which is neither a listed badge nor a valid
// fit, so the callers need no separate missing-field branch for those two.
std::string text_or_empty(const Json& card, const char* key) {
  const auto it = card.find(key);
  return it != card.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Both the .jpg ending and the prefix are needed: "en1_park.jpg" counts as a scene, "en1_park.png"
// does not.
bool is_widescreen_scene(std::string_view name) {
  if (!name.ends_with(".jpg")) return false;
  for (std::string_view prefix : kWidescreenPrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

bool is_standalone_illustration(std::string_view name) {
  for (std::string_view prefix : kStandalonePrefixes)
    if (name.starts_with(prefix)) return true;
  return false;
}

// Nothing for a regular, non-empty file (links followed), else the reason:
// the system's error text or empty for a file with nothing in it.
std::optional<std::optional<std::string>> art_file_fault(const fs::path& path) {
  // The outer optional says whether there is a fault, the inner one whether the system gave a
  // reason. errno is turned into text straight away, before another call can overwrite it. An
  // entry that is not a regular file shares the inner-empty answer with a zero-byte file.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>(std::strerror(errno));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return std::optional<std::string>();
  return std::nullopt;
}

// Tests run from identity to file to presentation, and the first failure is returned. Later steps
// rely on earlier ones: the name is cut from a URL whose prefix has been confirmed, and the fit
// rules depend on that name. A missing id is no fault in itself; it only changes the label in the
// text.
std::optional<std::string> card_fault(std::uint32_t tag, const Json& card,
                                      const fs::path& art_dir) {
  const auto id_it = card.find("id");
  const std::string id =
      id_it != card.end() && id_it->is_string() ? id_it->get<std::string>() : "<missing-id>";
  const auto url_it = card.find("artUrl");
  if (url_it == card.end() || !url_it->is_string())
    return fmt::format("sheet #{} card '{}' missing artUrl", tag, id);
  const std::string& url = url_it->get_ref<const std::string&>();
  // The prefix is 12 characters long, so a URL that is just the prefix gets past this test, yields
  // an empty name and is refused by the filename test below.
  if (url.size() <= 11 || !url.starts_with(kArtUrlPrefix))
    return fmt::format("sheet #{} card '{}' invalid artUrl prefix '{}'", tag, id, url);
  const std::string name = url.substr(kArtUrlPrefix.size());
  // Must run before the name is joined to art_dir, so that the lookup stays a single entry
  // directly in that folder. "/sorvik/art/../x.svg" gives "../x.svg" and is refused without
  // touching the disk.
  if (name.empty() || name.starts_with('.') || name.find("..") != std::string::npos ||
      name.find_first_of("/\\") != std::string::npos)
    return fmt::format("sheet #{} card '{}' unsafe art filename '{}'", tag, id, name);

  const fs::path art = art_dir / name;
  if (auto file = art_file_fault(art)) {
    if (*file) return card_art_missing_text(tag, id, art, **file);
    return fmt::format("sheet #{} card '{}' art file empty at {}", tag, id, art.string());
  }
  const std::string badge = text_or_empty(card, "categoryBadge");
  if (std::find(kBadges.begin(), kBadges.end(), badge) == kBadges.end())
    return fmt::format("sheet #{} card '{}' invalid categoryBadge '{}'", tag, id, badge);
  const std::string fit = text_or_empty(card, "artFit");
  if (fit != "contain" && fit != "cover")
    return fmt::format("sheet #{} card '{}' invalid artFit '{}'", tag, id, fit);
  // The expected fit comes from the shared filename rule, and the card must agree with it. The
  // extension and prefix rules further down are a second opinion: since fit already equals
  // expected there, they fire when the shared rule itself departs from this file's lists.
  const std::string_view expected = expected_art_fit_for_filename(name);
  if (fit != expected)
    return fmt::format("sheet #{} card '{}' ({}) expected artFit='{}', got '{}'", tag, id, name,
                       expected, fit);
  // Order decides which rule applies: an .svg is held to "contain" even if its name starts with a
  // widescreen prefix, and a widescreen .jpg is settled before the standalone prefixes are tried.
  // A name that matches none of the three keeps just the shared rule's answer.
  if (name.size() >= 4) {
    if (name.ends_with(".svg")) {
      if (fit != "contain")
        return fmt::format("sheet #{} SVG card '{}' ({}) must use artFit='contain'", tag, id, name);
    } else if (is_widescreen_scene(name)) {
      if (fit != "cover")
        return fmt::format("sheet #{} widescreen scene '{}' ({}) must use artFit='cover'", tag, id,
                           name);
    } else if (is_standalone_illustration(name) && fit != "contain") {
      return fmt::format("sheet #{} standalone illustration '{}' ({}) must use artFit='contain'",
                         tag, id, name);
    }
  } else if (name == "vi_" && fit != "contain") {
    return fmt::format("sheet #{} standalone illustration '{}' ({}) must use artFit='contain'", tag,
                       id, name);
  }
  // On these four sheets a front title that still begins with a list marker is a failure: "1.
  // Airport" is caught, "Airport" is not, and neither is "10. Airport", because the marker must
  // match from the first character.
  if (is_dot_match_sheet(tag)) {
    const std::string title = text_or_empty(card, "frontTitle");
    for (std::string_view lead : kDotMatchLeads)
      if (title.size() > 2 && title.starts_with(lead))
        return fmt::format("sheet #{} card '{}' leaked raw dot-match fragment '{}'", tag, id,
                           title);
  }
  return std::nullopt;
}

}  // namespace

// Cards are judged deck by deck, then the total, then the required files. Because of that order, a
// missing file that a card points at is reported with its sheet and card id, and the last loop is
// left to find required files that no card led to.
ProbeOutcome check_illustrated_decks(const DeckPayloadSource& deck_of,
                                     const std::set<std::string>& required_art,
                                     const fs::path& art_dir) {
  std::size_t total = 0;
  for (std::uint32_t tag : kCanonicalTags) {
    auto payload = deck_of(tag);
    if (!payload) return std::unexpected(std::move(payload.error()));
    // Points into payload, so it is valid for this pass of the loop only. It stays null when
    // "deck" is not an object or "flashcards" is not an array, and both cases give the same error.
    const Json* cards = nullptr;
    if (const auto deck = payload->find("deck"); deck != payload->end() && deck->is_object())
      if (const auto list = deck->find("flashcards"); list != deck->end() && list->is_array())
        cards = &*list;
    if (!cards) return std::unexpected(fmt::format("sheet #{} missing flashcards array", tag));
    if (auto fault = deck_count_fault(tag, cards->size()))
      return std::unexpected(std::move(*fault));
    for (const Json& card : *cards) {
      ++total;
      if (auto fault = card_fault(tag, card, art_dir)) return std::unexpected(std::move(*fault));
    }
  }
  // Catches a card gained or lost in a deck that has no exact count of its own: one card short in
  // such a deck gives 108 here, even if the deck still holds three or more.
  if (total != kExpectedCardTotal)
    return std::unexpected(fmt::format(
        "expected 109 illustrated flashcards across 22 canonical sheets, got {}", total));
  for (const std::string& name : required_art) {
    const fs::path art = art_dir / name;
    if (auto file = art_file_fault(art)) {
      if (*file) return std::unexpected(required_art_missing_text(art, **file));
      return std::unexpected(fmt::format("required art '{}' is empty", art.string()));
    }
  }
  return fmt::format(
      "22/22 Computer Study decks verified: {} flashcards 100% illustrated ({} unique verified "
      "files in data/art/), smart cover/contain artFit verified, zero dot-match fragments on "
      "#21/#22/#23/#31",
      total, required_art.size());
}

// The maps must load before the hub can be built, and a load failure ends the probe with the
// loader's message. Cards and required names both come from the same hub, while the art is looked
// up under engine_root.
ProbeOutcome run_illustrated_deck_probe(const fs::path& dir, const fs::path& engine_root) {
  auto maps = load_canonical_sheet_maps(engine_root);
  if (!maps)
    return std::unexpected("load canonical 22-sheet maps from engine_root/data: " +
                           maps.error().message());
  const ComputerStudyHub hub(dir, *maps);
  // Holds the hub by reference, which works because the source is used up inside the call below,
  // while hub is still in scope. It also flattens the hub's error to plain text, the form
  // check_illustrated_decks passes on unchanged.
  const DeckPayloadSource deck_of = [&hub](std::uint32_t tag) -> std::expected<Json, std::string> {
    auto payload = hub.get_deck_payload(tag);
    if (!payload) return std::unexpected(payload.error().message());
    return std::move(*payload);
  };
  return check_illustrated_decks(deck_of, hub.required_art_filenames(),
                                 engine_root / "data" / "art");
}

}  // namespace sorvik::lab
