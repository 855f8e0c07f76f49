#pragma once
// The frames decoded last, kept for the next reader of the same bytes: a
// camera frame reaches the hand-track route and then the analyze-local route,
// which want its grey and its colour, and one decode serves both. Every
// decode made here first reserves what it will hold from a DecodeBudget; the
// pixels the set itself keeps are outside it (the budget counts what readers
// hold), as are the blocks the large-block list keeps for the next frames.
//
// A kept frame lives only for that next reader: one nobody asked for within
// kKeptFrameLife is dropped, on the set's next use or by drop_quiet(), which
// the engine calls every second so that frames do not outlive their streams.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sorvik_image/decode_budget.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik_image {

inline constexpr std::chrono::seconds kKeptFrameLife{2};

class RecentFrames {
 public:
  // Keeps at most `max_frames` frames and `max_bytes` of their encoded and
  // decoded bytes together; a frame larger than that is decoded but not kept.
  // `now` is the clock frames age by (a seam for tests).
  RecentFrames(std::size_t max_frames, std::size_t max_bytes,
               DecodeBudget& budget = decode_budget(),
               std::function<sorvik::Deadline()> now = std::chrono::steady_clock::now);

  // Whether a read may change the set.
  enum class SetUse {
    // A frame it decodes joins the set; a kept one that serves it counts as
    // asked for again.
    keep,
    // For a reader whose request may still end busy after the read: a kept
    // form serves it as it is, any other is decoded alone, and the set is
    // left as it was.
    leave,
  };

  // What decode_gray and decode_rgba give, byte for byte, errors included.
  // Safe from any thread; a reader asking for a frame being decoded waits
  // for that decode instead of starting its own. A frame first read as grey
  // is decoded grey only, unless expect_colour named it; one first read as
  // colour is decoded to both at once.
  // A decode waits for the budget until `deadline`, then fails busy.
  sorvik::Result<std::shared_ptr<const GrayImage>> gray(EncodedBytes bytes,
                                                        sorvik::Deadline deadline,
                                                        SetUse use = SetUse::keep);
  sorvik::Result<std::shared_ptr<const RgbaImage>> rgba(EncodedBytes bytes,
                                                        sorvik::Deadline deadline);
  // A reader that finds no room, or whose wait for another reader's decode
  // ends, is told busy before it changes the set: no frame is added, asked
  // for again or pushed out by it.
  //
  // Room for a grey read that may come later (hands a helper has yet to
  // find are scored on it), taken now, so that the read within it (gray
  // below) can no longer be refused busy. Empty when that read needs none
  // (a frame its decoder refuses from the header).
  sorvik::Result<DecodeBudget::Hold> reserve_gray(EncodedBytes bytes, sorvik::Deadline deadline);
  // Room for the grey reads of two frames, taken at once: a thread that holds
  // the first's can no longer wait for the second's.
  sorvik::Result<std::pair<DecodeBudget::Hold, DecodeBudget::Hold>> reserve_gray(
      EncodedBytes first, EncodedBytes second, sorvik::Deadline deadline);
  // gray() within `room` from reserve_gray: it waits neither for the budget
  // nor for another reader's decode, which it does not join unfinished.
  sorvik::Result<std::shared_ptr<const GrayImage>> gray(EncodedBytes bytes,
                                                        DecodeBudget::Hold room);
  // rgba() for a reader that wants pixels only where a decode would put
  // them (a block source under the caller's ScopedBlockSource): a decode
  // begins only if `wanted(let_go)`, asked under the set's lock (it must not
  // use the set) before the frame takes its place, with the pixels of the
  // frames that place would push out whose blocks go back (none that a
  // reader still holds). Else the frame is not decoded, the set is left as it
  // was, and the pixels are null.
  using Wanted = std::function<bool(std::span<const std::uint8_t* const> let_go)>;
  sorvik::Result<std::shared_ptr<const RgbaImage>> rgba_if(EncodedBytes bytes,
                                                           sorvik::Deadline deadline,
                                                           const Wanted& wanted);
  // The frame's colour will be read after its grey, by rgba_covering at
  // min_width × min_height (0: in full): one decode gives both, unless the
  // set could not keep them or that colour is decoded scaled anyway. Only
  // noted: the frame joins the set with its first decode.
  void expect_colour(EncodedBytes bytes, int min_width = 0, int min_height = 0);
  // Colour for an analysis at min_width × min_height: a JPEG of at least
  // twice that on both sides is decoded straight at libjpeg-turbo's smallest
  // scale that still covers it (and not kept); everything else, camera
  // frames among them, as rgba() gives it.
  sorvik::Result<std::shared_ptr<const RgbaImage>> rgba_covering(EncodedBytes bytes, int min_width,
                                                                 int min_height,
                                                                 sorvik::Deadline deadline);
  // A frame's colour and its grey.
  struct Forms {
    std::shared_ptr<const RgbaImage> rgba;
    // Null where it would take a decode of its own: the reader who needs it
    // decodes it then.
    std::shared_ptr<const GrayImage> gray;
  };
  // rgba_covering's colour for a reader whose request may still end busy
  // (SetUse::leave), with the grey that a later reader of the same request
  // (hand scoring) may want: kept forms serve as they are, the rest is
  // decoded outside the set, both forms from one decode when they fit now.
  sorvik::Result<Forms> rgba_and_gray_covering(EncodedBytes bytes, int min_width, int min_height,
                                               sorvik::Deadline deadline);

  // Drops the frames nobody asked for within kKeptFrameLife.
  void drop_quiet();

  std::size_t held_bytes() const;
  std::size_t held_frames() const;

  // Called between a reader's first look at the set and its taking a place
  // there, where another reader may have begun the same frame meanwhile.
  void set_before_entry_hook_for_test(std::function<void()> hook);

 private:
  struct Entry;
  struct Answers;
  using EntryList = std::list<std::shared_ptr<Entry>>;
  // How one read may go: within `room` reserved for it already
  // (reserve_gray), and only if `wanted` (rgba_if); either may be null.
  struct Reading {
    DecodeBudget::Hold* room = nullptr;
    const Wanted* wanted = nullptr;
    SetUse use = SetUse::keep;
  };
  template <typename Image>
  sorvik::Result<std::shared_ptr<const Image>> read(EncodedBytes bytes, sorvik::Deadline deadline,
                                                    const Reading& how);
  // The frame's pixels of the kind wanted (GrayImage or RgbaImage), through
  // the set; nullopt where the set cannot give them and the reader decodes
  // on its own.
  template <typename Image>
  std::optional<sorvik::Result<std::shared_ptr<const Image>>> through_set(EncodedBytes bytes,
                                                                          sorvik::Deadline deadline,
                                                                          const Reading& how);
  // The decodes, within `hold`, which they keep on success.
  template <typename Image>
  sorvik::Result<std::shared_ptr<const Image>> decode_both(const std::shared_ptr<Entry>& entry,
                                                           EncodedBytes bytes,
                                                           DecodeBudget::Hold& hold,
                                                           Answers& answers);
  template <typename Image>
  sorvik::Result<std::shared_ptr<const Image>> decode_one(const std::shared_ptr<Entry>& entry,
                                                          EncodedBytes bytes,
                                                          DecodeBudget::Hold& hold,
                                                          Answers& answers);
  // The frame's entry, or null; the caller holds the lock.
  std::shared_ptr<Entry> find_locked(const EntryList& list, EncodedBytes bytes) const;
  // The frame's entry, made if need be (with the colour expected of it),
  // asked for now, the set trimmed. Only for a read sure to be served: one
  // with the room for its decode, or one a kept form serves. Entries
  // dropped go to `dropped`, for the caller to let go of after the lock.
  std::shared_ptr<Entry> entry_locked(EncodedBytes bytes, EntryList& dropped);
  // The kept pixels entry_locked(bytes) would push out of the set.
  std::vector<const std::uint8_t*> pushed_out_pixels_locked(EncodedBytes bytes) const;
  // A kept frame that served a reader moves to the front, asked for now.
  void asked_again(const std::shared_ptr<Entry>& entry);
  void forget(const std::shared_ptr<Entry>& entry);
  // Forgets the frame's `Image` form, and the frame once it keeps no other.
  template <typename Image>
  void forget_form(const std::shared_ptr<Entry>& entry);
  void add_pixels(const std::shared_ptr<Entry>& entry, std::size_t bytes);
  void trim_locked(sorvik::Deadline now, EntryList& dropped);
  // Drops from the back of `list` while it holds more than `max_frames` or
  // `max_bytes` (its `bytes`), or its last is quiet.
  static void trim_list(EntryList& list, std::size_t& bytes, std::size_t max_frames,
                        std::size_t max_bytes, sorvik::Deadline now, EntryList& dropped);

  const std::size_t max_frames_;
  const std::size_t max_bytes_;
  DecodeBudget& budget_;
  const std::function<sorvik::Deadline()> now_;
  mutable std::mutex mutex_;
  EntryList entries_;  // most recently asked for first
  std::size_t held_bytes_ = 0;
  // Frames whose colour is expected and which have no entry yet, most
  // recently noted first; as many as the set keeps, and no older than a
  // kept frame's life.
  EntryList expected_;
  std::size_t expected_bytes_ = 0;
  std::function<void()> before_entry_for_test_;
};

// The engine's one set: four frames, 48 MiB, read within decode_budget().
RecentFrames& recent_frames();

}  // namespace sorvik_image
