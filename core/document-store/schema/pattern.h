// Pattern: the regular expressions of schema "pattern" keywords.
//
// ECMAScript syntax without flags, matched with search semantics (the pattern may
// match anywhere unless anchored) over the code points of a UTF-8 text. Matching
// simulates the automaton state by state, so time is linear in the text length
// and no input can exhaust the stack: texts come from peers.
//
// Supported: literals, escapes (\d \D \w \W \s \S \b \B \t \n \v \f \r \0 \xHH
// \uHHHH \cX and escaped punctuation), ".", classes with ranges and negation,
// ^ and $, groups (capturing, (?:...) and (?<name>...)), alternation, and the
// quantifiers * + ? {n} {n,} {n,m} with or without a trailing "?". Lookaround
// and back-references are refused at compile time, never silently ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ds {

class Pattern {
 public:
  // Fails with a text describing the first syntax problem.
  static platform::Result<Pattern, std::string> compile(std::string_view source);

  // True when the pattern matches somewhere in the UTF-8 text. Invalid UTF-8
  // bytes read as U+FFFD.
  bool search(std::string_view text) const;

  const std::string& source() const { return source_; }

  struct Range {
    char32_t lo, hi;
  };
  struct CharClass {
    std::vector<Range> ranges;
    bool negated = false;
    bool contains(char32_t c) const;
  };
  enum class Op : uint8_t { Class, Split, Jump, LineStart, LineEnd, WordBoundary, NotWordBoundary, Match };
  struct Inst {
    Op op;
    uint32_t x = 0;  // Class: index into classes_; Split/Jump: target
    uint32_t y = 0;  // Split: second target
  };

 private:
  std::string source_;
  std::vector<Inst> program_;
  std::vector<CharClass> classes_;
  friend class PatternCompiler;
};

// Decodes one code point at `pos` and advances it; invalid sequences give U+FFFD
// and advance by one byte.
char32_t utf8_next(std::string_view s, size_t& pos);

// Number of code points of a UTF-8 text, counted as utf8_next reads them.
uint64_t utf8_length(std::string_view s);

}  // namespace ds
