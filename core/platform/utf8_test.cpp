/*
 * Checks the UTF-8 helpers against tables of byte strings: sequence lengths at the edges of each
 * form, whole texts, and the filtering and cutting done by shown_text. Two small adapters turn a
 * std::string into the pointer and length that the helpers take, and a table row's name is printed
 * when its check fails.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

size_t seq(const std::string& s) { return utf8_sequence(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
bool valid(const std::string& s) { return valid_utf8(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Utf8Sequence, SequenceLengthsAtTheEdgesOfEachForm) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t length;
  };
  // Many rows sit on either side of a limit: after E0 the second byte must be at least A0, so E0
  // A0 80 gives 3 and E0 9F BF gives 0.
  const Case cases[] = {
      {"ascii", "a", 1},
      {"nul", std::string(1, '\0'), 1},
      {"two bytes, lowest", "\xC2\x80", 2},
      {"overlong two bytes", "\xC1\xBF", 0},
      {"three bytes, lowest", "\xE0\xA0\x80", 3},
      {"overlong three bytes", "\xE0\x9F\xBF", 0},
      {"last before the surrogates", "\xED\x9F\xBF", 3},
      {"surrogate", "\xED\xA0\x80", 0},
      {"four bytes, lowest", "\xF0\x90\x80\x80", 4},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
      {"lone continuation", "\x80", 0},
      {"cut short", "\xE2\x82", 0},
      {"bad second continuation", "\xE2\x82\x41", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(seq(c.bytes), c.length) << c.name;
}

TEST(Utf8Sequence, WholeTexts) {
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82"));
  EXPECT_FALSE(valid("caf\xC3"));
  EXPECT_FALSE(valid("a\xED\xB0\x80z"));
}

TEST(ShownText, LeavesOutControlsAndIllFormedBytesAndCutsOnACharacter) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string out;
  };
  // Only the escape byte itself goes; the printable [2J after it stays. With max 3, "ab" plus the
  // two bytes of C3 A9 would make 4, so the cut falls before that character. Literals are split
  // where the next letter would be read as part of the hex escape.
  const Case cases[] = {
      {"plain", "Alice Liddell", SIZE_MAX, "Alice Liddell"},
      {"C0, escape and DEL", "a\nb\x1b[2J\x7f" "c", SIZE_MAX, "ab[2Jc"},
      {"C1 kept out, U+00A0 kept", "x\xC2\x85y\xC2\xA0", SIZE_MAX, "xy\xC2\xA0"},
      {"ill-formed bytes", "a\xFF\xE2\x82" "b", SIZE_MAX, "ab"},
      {"cut before a character that does not fit", "ab\xC3\xA9", 3, "ab"},
      {"cut after one that fits", "ab\xC3\xA9" "c", 4, "ab\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_text(c.in, c.max), c.out) << c.name;
}

}  // namespace
}  // namespace platform
