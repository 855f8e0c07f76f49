#pragma once
// Which picture a flashcard shows, its category badge and how the page fits
// the picture into the card.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvik::lab {

inline constexpr std::string_view kArtUrlPrefix = "/sorvik/art/";

struct CuratedFlashcardVisual {
  std::optional<std::string> art_url;  // kArtUrlPrefix + a file name
  std::string category_badge;          // phrase, vocabulary, color, grammar, story or math
  std::string art_fit;                 // "cover" or "contain"
};

// The curated art of (page tag, hotspot id), else the hotspot's own safe image
// file, else the sheet's default art (sheets 40 to 43), else no art.
CuratedFlashcardVisual resolve_curated_flashcard_visual(std::uint32_t page_tag,
                                                        std::string_view hotspot_id,
                                                        std::optional<std::string_view> image_file);

// A bare file name of ASCII letters, digits, ".", "_" and "-" (at most 128
// bytes after trimming, no ".."), or nothing.
std::optional<std::string> sanitize_safe_art_filename(std::string_view name);

// "cover" for the photo series drawn to fill a card (qb7_, en1_, en2_ JPEGs),
// "contain" for everything else.
std::string_view expected_art_fit_for_filename(std::string_view name);

}  // namespace sorvik::lab
