/*
 * Pins the exact output of quote_text for plain text, named escapes, the hex form of other control
 * characters, and bytes kept as they are.
 */
#include "platform/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(QuoteText, EscapesQuotesBackslashesAndEveryControlCharacter) {
  struct Case {
    // std::string keeps the embedded NUL, where a char pointer would end.
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0here", 8), "\"nul\\0here\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // bytes from 0x80 up are kept
  };
  for (const auto& c : cases) EXPECT_EQ(platform::quote_text(c.in), c.out) << c.out;
}

}  // namespace
