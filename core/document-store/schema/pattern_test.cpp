#include "document-store/schema/pattern.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

struct SearchCase {
  std::string pattern;
  std::string text;
  bool match;
};

TEST(Pattern, SearchSemantics) {
  const SearchCase cases[] = {
      // unanchored patterns match anywhere
      {"b", "abc", true},
      {"^b", "abc", false},
      {"c$", "abc", true},
      {"^abc$", "abc", true},
      {"^abc$", "abcd", false},
      {"^$", "", true},
      {"", "anything", true},
      // alternation binds loosest: ^a|b$ is (^a)|(b$)
      {"^a|b$", "xxb", true},
      {"^(a|b)$", "xxb", false},
      // classes, ranges, negation, escapes inside classes
      {"^[0-9a-f]{64}$", std::string(64, 'a'), true},
      {"^[0-9a-f]{64}$", std::string(63, 'a'), false},
      {"^[^abc]+$", "xyz", true},
      {"^[^abc]+$", "xaz", false},
      {"^[\\d-]+$", "12-3", true},
      {"^[a\\-z]+$", "a-z", true},
      {"^[a\\-z]+$", "b", false},
      {"[]", "a", false},
      {"^[^]$", "\n", true},
      {"^\\w+@\\w+\\.\\w+$", "me@host.org", true},
      {"^\\S+$", "a b", false},
      {"\\s", "a\xC2\xA0" "b", true},  // no-break space is whitespace
      {"^\\D*$", "abc", true},
      {"^[\\D]*$", "ab1", false},
      // quantifiers
      {"^a{2,3}$", "a", false},
      {"^a{2,3}$", "aa", true},
      {"^a{2,3}$", "aaaa", false},
      {"^a{2,}$", "aaaaaa", true},
      {"^a+?b*?$", "aab", true},
      {"^(ab)*$", "ababab", true},
      {"^(ab)*$", "ababa", false},
      {"^(a*)*$", "aaaa", true},
      {"^(?:x|y)z$", "yz", true},
      {"^(?<year>\\d{4})$", "2024", true},
      // a "{" that does not start a quantifier is a literal
      {"^a{$", "a{", true},
      {"^a{1,x}$", "a{1,x}", true},
      // word boundaries
      {"\\bcat\\b", "a cat!", true},
      {"\\bcat\\b", "concatenate", false},
      {"\\Bcat\\B", "concatenate", true},
      // "." is one code point, not one byte, and never a line terminator
      {"^.$", "\xC3\xA4", true},
      {"^.$", "\xF0\x9F\x98\x80", true},
      {"^..$", "\xC3\xA4", false},
      {"^.$", "\n", false},
      {"^[\xC3\xA4\xC3\xB6]+$", "\xC3\xB6\xC3\xA4", true},
      {"^[\xC3\xA4-\xC3\xB6]$", "\xC3\xB5", true},
      {"^\\u00e4$", "\xC3\xA4", true},
      {"^\\x41$", "A", true},
      {"^\\cJ$", "\n", true},
      {"^\\.\\*\\/$", ".*/", true},
  };
  for (const auto& c : cases) {
    auto p = Pattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->search(c.text), c.match) << "pattern " << c.pattern << " text " << c.text;
  }
}

TEST(Pattern, RefusesWhatItCannotHonour) {
  const char* bad[] = {
      "(",      "a)",       "[a",    "*a",    "a**",   "{2}",  "a{3,1}", "[z-a]",  "\\",
      "(?=a)",  "(?!a)",    "(?<=a)", "(a)\\1", "\\k<x>", "\\p{L}", "\\q",   "a{5000}", "^*",
      "\\x4",   "(?<>a)",   "(?i)a",
  };
  for (const char* b : bad) EXPECT_FALSE(Pattern::compile(b)) << b;
}

TEST(Pattern, LongInputsRunInLinearTimeWithoutRecursion) {
  // Classic catastrophic-backtracking shapes over a long text finish at once.
  std::string text(200000, 'a');
  auto p = Pattern::compile("^(a|aa)*(a*)*b$");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->search(text));
  text += 'b';
  EXPECT_TRUE(p->search(text));
}

TEST(Utf8, LengthCountsCodePointsAndInvalidBytesOneEach) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("abc"), 3u);
  EXPECT_EQ(utf8_length("\xC3\xA4\xC3\xA4"), 2u);
  EXPECT_EQ(utf8_length("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(utf8_length("\xFF\xC3"), 2u);           // stray and truncated bytes
  EXPECT_EQ(utf8_length("\xC0\xAF"), 2u);           // overlong form is not one character
  EXPECT_EQ(utf8_length("\xED\xA0\x80"), 3u);       // encoded surrogate
}

}  // namespace
}  // namespace ds
