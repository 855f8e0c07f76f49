/*
 * Builds the match pairs of one sheet, choosing the source by page tag: fixed rows for curated
 * sheets, numbered labels for sheet 31, and plain hotspot labels for the rest. Curated sheets
 * ignore the hotspots altogether. The numbered path hands over to the generic one when it finds
 * fewer than three pairs, and the generic one makes a second pass that admits colour swatches when
 * it has two or fewer. Texts are read as views into the JSON document and copied when a pair is
 * stored, so the document must stay unchanged during the call. No state is kept between calls.
 */
#include "computer_study/match_pairs.hpp"

#include <array>
#include <set>
#include <span>
#include <string_view>

#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

// Caps the lists made from hotspots. Curated rows are not cut by it; the table itself holds four
// for each of its sheets.
constexpr std::size_t kMaxPairs = 5;

// The views point at literals, and build_match_pairs copies them into owned strings, so callers
// never hold references into the table.
struct CuratedPairRow {
  std::uint32_t page_tag;
  std::string_view pair_id, left, right, speak;
};

// Rows of one sheet come out in the order written here. A new sheet's tag must also be admitted by
// has_curated_pairs, otherwise its rows are never looked at.
constexpr auto kCuratedPairs = std::to_array<CuratedPairRow>({
    {21, "mp_21_book", "book", "a flight", "Book a flight to London or Bangkok!"},
    {21, "mp_21_catch", "catch", "a train", "Catch a train at eight A M!"},
    {21, "mp_21_pack", "pack", "a suitcase", "Pack a suitcase for a business trip!"},
    {21, "mp_21_checkin", "check in", "two hours before departure",
     "You must check in two hours before departure."},
    {22, "mp_22_make", "make", "a reservation", "Make a reservation for two nights, please!"},
    {22, "mp_22_check", "check", "out before 12:00", "Please check out before twelve noon."},
    {22, "mp_22_request", "request", "a wake-up call at 6:30",
     "Request a wake-up call at six thirty A M!"},
    {22, "mp_22_arrive", "arrive", "at the hotel late", "We arrive at the hotel late at night."},
    {23, "mp_23_ask", "ask for", "directions", "Ask for directions to the central station!"},
    {23, "mp_23_setoff", "set off", "early at 8:00",
     "Set off early at eight A M to beat the traffic!"},
    {23, "mp_23_keep", "keep", "in touch", "Let's keep in touch by email after the meeting!"},
    {23, "mp_23_show", "show", "your business card",
     "Show your business card when you meet a new partner."},
    {34, "mp_34_chao", "Chào anh / chị", "Polite Saigon hello",
     "Chào anh! Chào chị! Dạ em chào anh chị, hôm nay anh chị có khỏe không ạ?"},
    {34, "mp_34_cam_on", "Cảm ơn nhiều nha", "Thank you so much",
     "Cảm ơn nhiều nha! Dạ cảm ơn anh chị đã giúp em nhiều lắm luôn nha!"},
    {34, "mp_34_xin_loi", "Dạ cho mình hỏi", "Excuse me, may I ask",
     "Dạ cho mình hỏi một chút nha! Chỗ này có gần chợ Bến Thành không bạn?"},
    {34, "mp_34_tam_biet", "Hẹn gặp lại nha", "See you again soon",
     "Hẹn gặp lại nha! Chào bạn, chúc bạn một ngày thiệt vui ở Sài Gòn!"},
    {35, "mp_35_ba_ma", "Ba má", "Dad and mum", "Ba má! Ba má em sống ở Sài Gòn và thương em lắm."},
    {35, "mp_35_ong_ba", "Ông bà", "Grandparents",
     "Ông bà! Cuối tuần em về quê thăm ông bà nội nha."},
    {35, "mp_35_anh_chi_em", "Anh chị em", "Brothers and sisters",
     "Anh chị em! Nhà em có một anh trai và một chị gái."},
    {35, "mp_35_so_dem", "Một, hai, ba", "Counting one, two, three",
     "Một, hai, ba! Gia đình em có tất cả năm người."},
    {36, "mp_36_xoai_cat", "Xoài cát", "Sweet mango",
     "Xoài cát! Chị ơi, bán cho em một ký xoài cát nha."},
    {36, "mp_36_dua_tuoi", "Dừa tươi", "Fresh coconut",
     "Dừa tươi! Cho em một trái dừa tươi ướp lạnh nha."},
    {36, "mp_36_hoi_gia", "Bao nhiêu tiền?", "How much is it?",
     "Bao nhiêu tiền vậy chị? Chị bớt cho em chút được không?"},
    {36, "mp_36_di_xe", "Đi xe ôm", "Take a motorbike taxi",
     "Đi xe ôm! Anh ơi, chở em ra chợ Bến Thành nha."},
    {37, "mp_37_wakeup", "Wake Up Early", "At 7:00 in the morning",
     "Wake up early! I always wake up at seven o'clock in the morning."},
    {37, "mp_37_brush", "Brush My Teeth", "Twice a day",
     "Brush my teeth! I brush my teeth twice a day."},
    {37, "mp_37_breakfast", "Eat Breakfast", "With my family",
     "Eat breakfast! I eat breakfast with my family every morning."},
    {37, "mp_37_go_school", "Go to School", "At 7:30 by bus",
     "Go to school! I go to school at half past seven by bus."},
    {38, "mp_38_pancakes", "Fluffy Pancakes", "With honey and berries",
     "Fluffy pancakes! I like pancakes with honey and berries."},
    {38, "mp_38_salad", "Garden Salad", "Fresh green leaves",
     "Garden salad! A garden salad has fresh green leaves."},
    {38, "mp_38_orange_juice", "Orange Juice", "A cold glass",
     "Orange juice! I'd like a cold glass of orange juice, please."},
    {38, "mp_38_sandwich", "Cheese Sandwich", "For lunch at school",
     "Cheese sandwich! I eat a cheese sandwich for lunch at school."},
    {39, "mp_39_sunny_bike", "Sunny Day", "Ride my bike",
     "Sunny day! When it is sunny, I ride my bike in the park."},
    {39, "mp_39_rainy_book", "Rainy Day", "Read a good book",
     "Rainy day! When it rains, I read a good book at home."},
    {39, "mp_39_play_guitar", "Play the Guitar", "Every Saturday",
     "Play the guitar! I play the guitar every Saturday."},
    {39, "mp_39_paint_art", "Paint Pictures", "With bright colours",
     "Paint pictures! I paint pictures with bright colours."},
    {40, "mp_40_sap_banh", "Sạp bánh mì", "Bread stall at the alley",
     "Sạp bánh mì! Sạp bánh mì nằm ngay đầu hẻm nhà mình."},
    {40, "mp_40_cau_nho", "Qua cây cầu nhỏ", "Cross the little bridge",
     "Qua cây cầu nhỏ! Bạn đi thẳng rồi qua cây cầu nhỏ nha."},
    {40, "mp_40_cong_vien", "Công viên", "The park on the left",
     "Công viên! Qua cầu rồi rẽ trái là tới công viên."},
    {40, "mp_40_tiem_pho", "Tiệm phở", "Noodle shop on the corner",
     "Tiệm phở! Tiệm phở ở ngay góc đường, thơm lắm luôn."},
    {41, "mp_41_phin", "Phin cà phê", "Spoon ground coffee into the phin",
     "Phin cà phê! Bước một: cho hai muỗng cà phê rang xay vô phin nhôm rồi ép nhẹ nắp gài."},
    {41, "mp_41_nho_giot", "Chờ nhỏ giọt", "Slow dark drip onto condensed milk",
     "Chờ nhỏ giọt! Chế nước sôi vô phin và thong thả chờ từng giọt cà phê đậm đà nhỏ xuống sữa "
     "đặc."},
    {41, "mp_41_sua_dac", "Sữa đặc", "Sweet condensed milk at the base",
     "Sữa đặc béo ngọt ở đáy ly! Khuấy đều cho cà phê nóng hòa quyện với sữa đặc nha."},
    {41, "mp_41_them_da", "Thêm đá lạnh", "Finish with ice for cà phê sữa đá",
     "Thêm đá lạnh vô ly! Vậy là có ngay một ly cà phê sữa đá Sài Gòn mát lạnh."},
    {42, "mp_42_book_cart", "The Book Cart", "Full of library books",
     "The book cart! Leo's cart is full of library books."},
    {42, "mp_42_storm_clouds", "Storm Clouds", "A dark sky over town",
     "Storm clouds! Dark clouds roll over the little town."},
    {42, "mp_42_covered_walkway", "Covered Walkway", "Keeps the books dry",
     "Covered walkway! The covered walkway keeps every book dry."},
    {42, "mp_42_leo_maya", "Leo and Maya", "Deliver every book on time",
     "Leo and Maya! Together they deliver every book on time."},
    {43, "mp_43_brass_lantern", "Brass Lantern", "Moved to the top shelf",
     "Brass lantern! The brass lantern moved to the top shelf."},
    {43, "mp_43_wooden_crate", "Wooden Crate", "Open with the lid off",
     "Wooden crate! Someone opened the wooden crate last night."},
    {43, "mp_43_green_mug", "Green Mug", "Empty now",
     "Green mug! The green mug was full, and now it is empty."},
    {43, "mp_43_notebook", "Notebook", "A new page of clues",
     "Notebook! The notebook has a new page of clues."},
});
// Thirteen sheets with four rows each make 52. Adding a sheet means raising this number along with
// the range test below.
static_assert(kCuratedPairs.size() == 52);

// Must cover exactly the tags found in kCuratedPairs. A tag admitted here without rows would yield
// an empty list, because the curated branch does not fall back to the hotspots.
bool has_curated_pairs(std::uint32_t page_tag) {
  return (page_tag >= 21 && page_tag <= 23) || (page_tag >= 34 && page_tag <= 43);
}

// The trimmed text of a string member; empty when absent or not a string.
std::string_view trimmed_member(const Json& hotspot, std::string_view key) {
  // The result is a view into the string owned by the hotspot, so it must not outlive the JSON
  // value. An absent member, one of another type and one holding nothing but blanks look the same
  // to the callers, which treat all three as missing.
  const Json* value = json_member(hotspot, key);
  if (value == nullptr || !value->is_string()) return {};
  return trim_unicode(value->get_ref<const std::string&>());
}

// Makes a spoken text out of the two labels: "Xoài" and "Mango" are joined by a spaced em dash and
// closed with a full stop.
std::string dash_sentence(std::string_view left, std::string_view right) {
  return std::string(left) + " \u2014 " + std::string(right) + ".";
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// "1. Phở" and "12. Nước mía" lose their enumerator; "1.Phở" keeps it.
std::string_view strip_enumerator(std::string_view label) {
  // The length tests come first so that the indexing stays inside the label. For "12. Nước mía"
  // this test fails because the second byte is "2"; the next one matches and drops four bytes.
  // Three-digit numbers match neither form and stay in the label.
  if (label.size() > 2 && is_ascii_digit(label[0]) && label[1] == '.' && label[2] == ' ')
    return trim_unicode(label.substr(3));
  if (label.size() > 3 && is_ascii_digit(label[0]) && is_ascii_digit(label[1]) && label[2] == '.' &&
      label[3] == ' ')
    return trim_unicode(label.substr(4));
  return label;
}

// Both passes add to the same list and the same sets, so the cap and the duplicate check hold
// across them.
std::vector<StudyMatchPair> generic_pairs(std::uint32_t page_tag, std::span<const Json> hotspots) {
  std::vector<StudyMatchPair> out;
  // Left and right texts are tracked separately in lower case. A spot is dropped if either side
  // was already used, since a repeated text would give a player two cards that look alike but
  // belong to different partners.
  std::set<std::string, std::less<>> seen_left, seen_right;
  auto pass = [&](bool skip_swatches) {
    for (std::size_t i = 0; i < hotspots.size() && out.size() < kMaxPairs; ++i) {
      const Json& spot = hotspots[i];
      if (!spot.is_object()) continue;
      // The second pass goes over all spots again, not just the swatches. Those already taken are
      // stopped by the duplicate check below.
      if (skip_swatches && !trimmed_member(spot, "swatch_hex").empty()) continue;
      const std::string_view left = trimmed_member(spot, "label_vi");
      const std::string_view right = trimmed_member(spot, "label_en");
      // Labels that differ at most in ASCII case, such as "Pizza" and "pizza", leave nothing to
      // match.
      if (left.empty() || right.empty() || iequals_ascii(left, right)) continue;
      std::string left_key = unicode_lower(left), right_key = unicode_lower(right);
      if (seen_left.contains(left_key) || seen_right.contains(right_key)) continue;
      // The keys are recorded only after both checks have passed, so a rejected spot does not
      // block its other label for a later one.
      seen_left.insert(std::move(left_key));
      seen_right.insert(std::move(right_key));
      const std::string_view id = trimmed_member(spot, "id");
      const std::string_view speak = trimmed_member(spot, "speak_text");
      // A spot with id "hs_red" becomes "mp_hs_red"; without an id, the spot at index 3 of sheet
      // 19 becomes "mp_19_3". The number is the position in the array, not the count of pairs so
      // far, so skipped spots leave gaps.
      out.push_back({"mp_" + (id.empty() ? std::to_string(page_tag) + "_" + std::to_string(i)
                                         : std::string(id)),
                     std::string(left), std::string(right),
                     speak.empty() ? dash_sentence(left, right) : std::string(speak)});
    }
  };
  // Ordinary hotspots go first, so any swatches added later stand behind them in the list. With
  // three pairs from this pass, swatches are left out entirely.
  pass(true);
  // Swatches count only when the labelled hotspots give too few pairs.
  if (out.size() <= 2) pass(false);
  return out;
}

// Takes spots whose Vietnamese label starts with a digit, in document order: "2. Gỏi cuốn" with
// "Fresh rolls" gives the left text "Gỏi cuốn". The spoken text is always built from the two
// labels; a speak_text member is not consulted here.
std::vector<StudyMatchPair> numbered_pairs(std::span<const Json> hotspots) {
  std::vector<StudyMatchPair> out;
  for (std::size_t i = 0; i < hotspots.size(); ++i) {
    const Json& spot = hotspots[i];
    if (!spot.is_object()) continue;
    const std::string_view label = trimmed_member(spot, "label_vi");
    if (label.empty() || !is_ascii_digit(label.front())) continue;
    // The digit test ran on the full label, so "1.Phở" still counts as numbered although its
    // number stays in the text.
    const std::string_view left = strip_enumerator(label);
    const std::string_view right = trimmed_member(spot, "label_en");
    if (left.empty() || right.empty() || iequals_ascii(left, right)) continue;
    const Json* id = json_member(spot, "id");
    // The fallback id can spell out 31 because build_match_pairs calls this for that sheet alone.
    out.push_back({id != nullptr && id->is_string() ? "mp_" + id->get<std::string>()
                                                    : "mp_31_" + std::to_string(i),
                   std::string(left), std::string(right), dash_sentence(left, right)});
  }
  // The pairs found so far are thrown away and the generic rules start afresh over all hotspots.
  // Those use the label as it stands, so a numbered label then keeps its "1. ".
  if (out.size() < 3) return generic_pairs(31, hotspots);
  // Cutting after the loop keeps the first five in document order.
  if (out.size() > kMaxPairs) out.resize(kMaxPairs);
  return out;
}

}  // namespace

// The span refers to the caller's array without copying it. Anything that is not an array becomes
// an empty span, which gives no pairs on a sheet without curated rows.
std::vector<StudyMatchPair> build_match_pairs(std::uint32_t page_tag, const Json& hotspot_array) {
  const std::span<const Json> hotspots =
      hotspot_array.is_array()
          ? std::span<const Json>(hotspot_array.get_ref<const Json::array_t&>())
          : std::span<const Json>();
  // Decided before any hotspot is read, so a curated sheet gets its four pairs even from an empty
  // or malformed array.
  if (has_curated_pairs(page_tag)) {
    std::vector<StudyMatchPair> out;
    for (const CuratedPairRow& row : kCuratedPairs)
      if (row.page_tag == page_tag)
        out.push_back({std::string(row.pair_id), std::string(row.left), std::string(row.right),
                       std::string(row.speak)});
    return out;
  }
  // Tag 31 lies between the two curated ranges, 21 to 23 and 34 to 43, so it does reach this test.
  if (page_tag == 31) return numbered_pairs(hotspots);
  return generic_pairs(page_tag, hotspots);
}

}  // namespace sorvik::lab
