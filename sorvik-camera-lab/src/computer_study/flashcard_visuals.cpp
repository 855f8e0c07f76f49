/*
 * Picks the picture, category badge and fit of a flashcard by falling through four steps: a
 * curated row, the hotspot's own image file, a default for the whole sheet, and finally a card
 * without art. The result depends on nothing but the arguments and two constant tables, so calls
 * may come in any order. A file name taken from the document is joined to the URL prefix after the
 * sanitizer has accepted it, whereas table entries are used as written. The fit follows from the
 * file name in the first two steps and is fixed in the last two.
 */
#include "computer_study/flashcard_visuals.hpp"

#include <array>

#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

// The page tag and hotspot id together form the key. The views point at string literals, so a row
// owns no memory and stays valid for the whole run.
struct CuratedVisualRow {
  std::uint32_t page_tag;
  std::string_view hotspot_id;
  std::string_view art_file;
  std::string_view badge;
};

// The tables and own_image_badge share these constants, so the text of a badge is spelled in one
// place. The header lists the same six values.
constexpr std::string_view kPhrase = "phrase", kVocabulary = "vocabulary", kColor = "color",
                           kGrammar = "grammar", kStory = "story", kMath = "math";

// Rows are searched from the top, so if a key were repeated the first row would win. File names
// here do not pass through the sanitizer and must be bare names that are valid after
// kArtUrlPrefix. Two keys may share a picture: vi_goi_cuon.jpg serves a hotspot on sheet 29 and
// another on sheet 31.
constexpr auto kCuratedVisuals = std::to_array<CuratedVisualRow>({
    {4, "hs_banh_mi", "qb7_banh_mi.jpg", kVocabulary},
    {4, "hs_ca_phe", "qb7_ca_phe_sua_da.jpg", kVocabulary},
    {4, "hs_pho_bo", "qb7_pho_bo.jpg", kVocabulary},
    {4, "hs_xin_chao", "qb7_xin_chao.jpg", kPhrase},
    {16, "hs_en_greeting", "en1_hows_it_going.jpg", kPhrase},
    {16, "hs_en_latte", "en1_latte_order.jpg", kPhrase},
    {16, "hs_en_repeat", "en1_could_you_repeat.jpg", kPhrase},
    {16, "hs_en_shot", "en1_worth_a_shot.jpg", kPhrase},
    {17, "hs_e2_gadgets", "en2_smart_gadgets.jpg", kPhrase},
    {17, "hs_e2_gate", "en2_gate_12.jpg", kPhrase},
    {17, "hs_e2_perspective", "en2_ai_saves_time.jpg", kPhrase},
    {18, "hs_job_answer", "gram_job_answer.svg", kGrammar},
    {18, "hs_job_ask", "gram_job_ask.svg", kGrammar},
    {18, "hs_job_chef", "job_chef.jpg", kVocabulary},
    {18, "hs_job_doctor", "job_doctor.jpg", kVocabulary},
    {18, "hs_job_engineer", "job_engineer.jpg", kVocabulary},
    {18, "hs_job_pilot", "job_pilot.jpg", kVocabulary},
    {19, "hs_ani_flamingo", "animal_flamingo.jpg", kVocabulary},
    {19, "hs_ani_frog", "animal_frog.jpg", kVocabulary},
    {19, "hs_ani_lion", "animal_lion.jpg", kVocabulary},
    {19, "hs_ani_whale", "animal_whale.jpg", kVocabulary},
    {19, "hs_col_blue", "color_blue_card.svg", kColor},
    {19, "hs_col_green", "color_green_card.svg", kColor},
    {19, "hs_col_red", "color_red_card.svg", kColor},
    {19, "hs_col_yellow", "color_yellow_card.svg", kColor},
    {20, "hs_m5_decimals", "math_decimal_market.jpg", kMath},
    {20, "hs_m5_fractions", "math_pizza_fractions.jpg", kMath},
    {20, "hs_m5_pemdas", "math_pemdas_robot.jpg", kMath},
    {20, "hs_m5_strat_frac", "math_frac_of_number.svg", kMath},
    {20, "hs_m5_strat_layer", "math_find_height.svg", kMath},
    {20, "hs_m5_volume", "math_cube_volume.jpg", kMath},
    {21, "hs_tr21_boarding", "travel_boarding_baggage.svg", kPhrase},
    {21, "hs_tr21_book", "travel_airport_checkin.jpg", kPhrase},
    {21, "hs_tr21_checkin", "travel_checkin_seat.svg", kPhrase},
    {21, "hs_tr21_pack", "travel_suitcase_pack.jpg", kPhrase},
    {22, "hs_tr22_ac", "travel_hotel_room.jpg", kPhrase},
    {22, "hs_tr22_bfast", "travel_breakfast_dining.svg", kPhrase},
    {22, "hs_tr22_res", "travel_hotel_reception.jpg", kPhrase},
    {22, "hs_tr22_wake", "travel_wakeup_checkout.svg", kPhrase},
    {23, "hs_tr23_close", "travel_keep_in_touch.svg", kPhrase},
    {23, "hs_tr23_dir", "travel_city_directions.jpg", kPhrase},
    {23, "hs_tr23_route", "travel_street_routes.svg", kPhrase},
    {23, "hs_tr23_social", "travel_business_network.jpg", kPhrase},
    {29, "hs_vi_com_tam", "vi_com_tam.jpg", kVocabulary},
    {29, "hs_vi_goi_cuon", "vi_goi_cuon.jpg", kVocabulary},
    {29, "hs_vi_nuoc_mia", "vi_nuoc_mia.jpg", kVocabulary},
    {29, "hs_vi_sinh_to", "vi_sinh_to.jpg", kVocabulary},
    {29, "hs_vi_gram_custom", "vi_gram_customize_ask.svg", kGrammar},
    {29, "hs_vi_gram_order", "vi_gram_order_formula.svg", kGrammar},
    {30, "hs_khe_p1", "story_khe_1.jpg", kStory},
    {30, "hs_khe_p2", "story_khe_2.jpg", kStory},
    {30, "hs_khe_p3", "story_khe_3.jpg", kStory},
    {30, "hs_khe_p4", "story_khe_4.jpg", kStory},
    {30, "hs_khe_gram_vinen", "khe_gram_cause_effect.svg", kGrammar},
    {30, "hs_khe_proverb", "khe_moral_proverb.svg", kGrammar},
    {31, "hs_p31_goi_cuon", "vi_goi_cuon.jpg", kVocabulary},
    {31, "hs_p31_nuoc_mia", "vi_nuoc_mia.jpg", kVocabulary},
    {31, "hs_p31_pho", "qb7_pho_bo.jpg", kVocabulary},
    {34, "hs_vi34_cam_on", "vi_beg_cam_on_nha.jpg", kPhrase},
    {34, "hs_vi34_chao", "vi_beg_chao_anh_chi.jpg", kPhrase},
    {34, "hs_vi34_tam_biet", "vi_beg_hen_gap_lai.jpg", kPhrase},
    {34, "hs_vi34_xin_loi", "vi_beg_cho_minh_hoi.jpg", kPhrase},
    {34, "hs_vi34_gram_intro", "vi_gram_ten_quoc_tich.svg", kGrammar},
    {34, "hs_vi34_gram_pronoun", "vi_gram_xung_ho.svg", kGrammar},
    {35, "hs_vi35_anh_chi_em", "vi_beg_anh_chi_em.jpg", kVocabulary},
    {35, "hs_vi35_ba_ma", "vi_beg_ba_ma.jpg", kVocabulary},
    {35, "hs_vi35_ong_ba", "vi_beg_ong_ba.jpg", kVocabulary},
    {35, "hs_vi35_so_dem", "vi_beg_so_dem.jpg", kVocabulary},
    {35, "hs_vi35_gram_age", "vi_gram_hoi_tuoi.svg", kGrammar},
    {35, "hs_vi35_gram_have", "vi_gram_gia_dinh_co.svg", kGrammar},
    {36, "hs_vi36_di_xe", "vi_beg_di_xe_pho.jpg", kPhrase},
    {36, "hs_vi36_hoi_gia", "vi_beg_hoi_gia_cho.jpg", kPhrase},
    {36, "hs_vi36_dua_tuoi", "vi_beg_dua_tuoi.jpg", kVocabulary},
    {36, "hs_vi36_xoai_cat", "vi_beg_xoai_cat.jpg", kVocabulary},
    {36, "hs_vi36_gram_dir", "vi_gram_chi_duong_sg.svg", kGrammar},
    {36, "hs_vi36_gram_price", "vi_gram_mua_tra_gia.svg", kGrammar},
    {37, "hs_en37_breakfast", "en_beg_eat_breakfast.jpg", kPhrase},
    {37, "hs_en37_brush", "en_beg_brush_teeth.jpg", kPhrase},
    {37, "hs_en37_go_school", "en_beg_head_to_class.jpg", kPhrase},
    {37, "hs_en37_wakeup", "en_beg_wake_up.jpg", kPhrase},
    {37, "hs_en37_gram_freq", "en_gram_freq_adverbs.svg", kGrammar},
    {37, "hs_en37_gram_time", "en_gram_daily_time.svg", kGrammar},
    {38, "hs_en38_orange_juice", "en_beg_orange_juice.jpg", kVocabulary},
    {38, "hs_en38_pancakes", "en_beg_pancakes.jpg", kVocabulary},
    {38, "hs_en38_salad", "en_beg_garden_salad.jpg", kVocabulary},
    {38, "hs_en38_sandwich", "en_beg_cheese_sandwich.jpg", kVocabulary},
    {38, "hs_en38_gram_like", "en_gram_likes_food.svg", kGrammar},
    {38, "hs_en38_gram_order", "en_gram_polite_order.svg", kGrammar},
    {39, "hs_en39_paint_art", "en_beg_paint_art.jpg", kPhrase},
    {39, "hs_en39_play_guitar", "en_beg_play_guitar.jpg", kPhrase},
    {39, "hs_en39_rainy_book", "en_beg_read_book.jpg", kPhrase},
    {39, "hs_en39_sunny_bike", "en_beg_ride_bicycle.jpg", kPhrase},
    {39, "hs_en39_gram_hobby", "en_gram_hobby_ing.svg", kGrammar},
    {39, "hs_en39_gram_weather", "en_gram_weather_today.svg", kGrammar},
});
// Adding or removing a row must change this number too, or the build stops; a row lost by accident
// in an edit is caught the same way.
static_assert(kCuratedVisuals.size() == 94);

// Unlike a curated row, this one holds the complete URL path, so the resolver adds no prefix to
// it.
struct SheetDefaultArt {
  std::uint32_t page_tag;
  std::string_view art_url;
  std::string_view badge;
};

// None of these four sheets has a curated row, so their cards show either their own image or the
// picture named here.
constexpr auto kSheetDefaultArt = std::to_array<SheetDefaultArt>({
    {40, "/sorvik/art/vi40_neighborhood_map.jpg", kPhrase},
    {41, "/sorvik/art/vi41_phin_coffee_journey.jpg", kVocabulary},
    {42, "/sorvik/art/en42_rainy_book_delivery.jpg", kStory},
    {43, "/sorvik/art/en43_workbench_before.jpg", kVocabulary},
});

// The badge of a card that shows its own image file.
std::string_view own_image_badge(std::uint32_t page_tag) {
  // For sheets 40 to 43 this agrees with the badge in kSheetDefaultArt, with 41 and 43 getting
  // theirs through the default label. Change both together, or two cards of one sheet would differ
  // in badge just because one has its own image.
  switch (page_tag) {
    case 20:
      return kMath;
    case 21:
    case 22:
    case 23:
    case 40:
      return kPhrase;
    case 30:
    case 42:
      return kStory;
    default:
      return kVocabulary;
  }
}

// Compares ASCII ranges directly, so the locale has no influence. Spaces, percent signs, slashes
// and the bytes of non-ASCII UTF-8 characters all fail.
bool is_safe_art_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

// Tag 4 with "hs_pho_bo" gives "/sorvik/art/qb7_pho_bo.jpg", the vocabulary badge and "cover",
// whatever image_file holds.
CuratedFlashcardVisual resolve_curated_flashcard_visual(
    std::uint32_t page_tag, std::string_view hotspot_id,
    std::optional<std::string_view> image_file) {
  // Both parts of the key must match exactly, including case. This search comes first so that a
  // curated picture overrides an image named by the document.
  for (const CuratedVisualRow& row : kCuratedVisuals)
    if (row.page_tag == page_tag && row.hotspot_id == hotspot_id)
      return {std::string(kArtUrlPrefix) + std::string(row.art_file), std::string(row.badge),
              std::string(expected_art_fit_for_filename(row.art_file))};
  if (image_file) {
    // A refused name is not an error: the card simply falls through to the sheet default. The fit
    // is worked out from the cleaned name, so blanks around the original cannot hide its prefix or
    // extension.
    if (auto name = sanitize_safe_art_filename(*image_file))
      return {std::string(kArtUrlPrefix) + *name, std::string(own_image_badge(page_tag)),
              std::string(expected_art_fit_for_filename(*name))};
  }
  // Reached when the hotspot is not curated and has no usable image of its own. Tag 42 then gets
  // the rainy book delivery picture with the story badge.
  for (const SheetDefaultArt& art : kSheetDefaultArt)
    if (art.page_tag == page_tag)
      return {std::string(art.art_url), std::string(art.badge), "contain"};
  // Badge and fit are filled in even without art, so a caller has to test art_url alone.
  return {std::nullopt, std::string(kVocabulary), "contain"};
}

// Trimming comes before the checks, so outer blanks count neither as forbidden bytes nor towards
// the length: " a.jpg " yields "a.jpg", while "my pic.jpg" is refused for its inner space.
std::optional<std::string> sanitize_safe_art_filename(std::string_view name) {
  name = trim_unicode(name);
  if (name.empty() || name.size() > 128) return std::nullopt;
  // Slashes and backslashes fail the byte rule below.
  if (name == "." || name.find("..") != std::string_view::npos) return std::nullopt;
  for (char c : name)
    if (!is_safe_art_byte(c)) return std::nullopt;
  // The view still refers to the caller's text, so an owned copy is returned.
  return std::string(name);
}

// Works on a lower-case copy, so "QB7_Pho.JPG" gives "cover". Both the prefix and the extension
// must fit: "qb7_pho.svg" and "qb7_pho.jpeg" give "contain". The returned view points at a literal
// and does not depend on the argument's lifetime.
std::string_view expected_art_fit_for_filename(std::string_view name) {
  const std::string lower = to_ascii_lower(name);
  if (lower.ends_with(".jpg") &&
      (lower.starts_with("qb7_") || lower.starts_with("en1_") || lower.starts_with("en2_")))
    return "cover";
  return "contain";
}

}  // namespace sorvik::lab
