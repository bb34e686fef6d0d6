/*
 * Compiles a regular expression into a small program and runs it over text. PatternCompiler
 * decodes the source to code points, parses it by recursive descent into a tree of Node, then
 * flattens the tree into instructions that refer to a shared table of character classes.
 * Pattern::search walks the text once, carrying the set of instructions that could take the next
 * character. Parsing stops at the first error: a null node travels up through the callers while
 * error_ holds the message. Pattern and text both go through utf8_next, so they are compared in
 * the same units.
 */
#include "document-store/schema/pattern.h"

#include <algorithm>
#include <memory>

namespace ds {

using platform::fail;

// The caller must ensure pos < s.size(), as the first byte is read unchecked. The lead byte gives
// the length and top bits, and each further byte adds six bits: E2 82 AC starts with 2, becomes
// 0x82, then 0x20AC.
char32_t utf8_next(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    pos += 1;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // Smallest code point that needs this length; anything below it is an overlong form.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    pos += 1;
    return 0xFFFD;
  }
  if (pos + len > s.size()) {
    pos += 1;
    return 0xFFFD;
  }
  for (int i = 1; i < len; i++) {
    unsigned char b = byte(pos + i);
    // Advancing by one byte instead of len lets the byte that broke the sequence be read on its
    // own: C3 41 gives U+FFFD and then 'A'.
    if ((b & 0xC0) != 0x80) {
      pos += 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values beyond Unicode and surrogates. C0 80 decodes to 0, below the
  // minimum 0x80, so it is not taken for a NUL.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    pos += 1;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

uint64_t utf8_length(std::string_view s) {
  uint64_t n = 0;
  for (size_t pos = 0; pos < s.size(); n++) utf8_next(s, pos);
  return n;
}

bool Pattern::CharClass::contains(char32_t c) const {
  bool in = false;
  for (const Range& r : ranges) {
    if (c >= r.lo && c <= r.hi) {
      in = true;
      break;
    }
  }
  // With no ranges, in stays false, so "[]" matches nothing and "[^]" matches every character.
  return in != negated;
}

namespace {

// Repeats are compiled by copying their body, so the count limit alone is not enough:
// (a{1000}){1000} stays within it but would need a million instructions, which kMaxProgram stops.
// kMaxDepth bounds the recursion of the parser and of emit.
constexpr int kMaxRepeat = 1000;
constexpr size_t kMaxProgram = 100000;
constexpr int kMaxDepth = 200;

using Ranges = std::vector<Pattern::Range>;

const Ranges kDigit = {{'0', '9'}};
const Ranges kWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const Ranges kSpace = {{'\t', '\r'}, {' ', ' '},       {0xA0, 0xA0},     {0x1680, 0x1680},
                       {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
                       {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
const Ranges kLineTerminator = {{'\n', '\n'}, {'\r', '\r'}, {0x2028, 0x2029}};

// Returns the gaps between the ranges up to 0x10FFFF. For digits that is 0 to 0x2F and 0x3A to
// 0x10FFFF. Sets such as \D need real ranges because a class like [\D5] merges them with others,
// and the negated flag applies only to a whole class.
Ranges complement(Ranges r) {
  std::sort(r.begin(), r.end(), [](auto& a, auto& b) { return a.lo < b.lo; });
  Ranges out;
  char32_t next = 0;
  for (auto& x : r) {
    if (x.lo > next) out.push_back({next, x.lo - 1});
    // Moves forward only, so a range lying inside an earlier one cannot reopen a gap.
    if (x.hi + 1 > next) next = x.hi + 1;
  }
  if (next <= 0x10FFFF) out.push_back({next, 0x10FFFF});
  return out;
}

// The test against 128 must come first, because isalnum is undefined for values that do not fit an
// unsigned char.
bool is_word(char32_t c) { return c < 128 && (isalnum(static_cast<int>(c)) || c == '_'); }

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Syntax tree node that owns its children. cls is used by Class, assert_op by Assert, and min and
// max by Repeat, which has exactly one child.
struct Node {
  enum Kind { Empty, Class, Assert, Concat, Alt, Repeat } kind = Empty;
  uint32_t cls = 0;
  Pattern::Op assert_op = Pattern::Op::Match;
  std::vector<std::unique_ptr<Node>> kids;
  int min = 0, max = -1;  // Repeat; max -1 means unbounded
};

}  // namespace

// Meant for a single run, since parsing consumes the input and run moves the class table out. The
// parse methods share pos_, and each leaves it just after the text it accepted.
class PatternCompiler {
 public:
  explicit PatternCompiler(std::string_view src) {
    // Decoding first makes every position a whole character, so a quantifier after a multi-byte
    // letter repeats the letter and not its last byte.
    for (size_t pos = 0; pos < src.size();) cps_.push_back(utf8_next(src, pos));
  }

  platform::Result<void, std::string> run(Pattern& out) {
    auto root = disjunction(0);
    // Must be checked before root is used, because root is null after a failed parse.
    if (!error_.empty()) return fail(error_);
    // Parsing at the top level stops only at the end or at a ')', so leftover input means a ')'
    // without its group.
    if (pos_ < cps_.size()) return fail(std::string("unmatched ')'"));
    emit(*root, out.program_);
    if (!error_.empty()) return fail(error_);
    // Jump and split targets that point just past the last emitted instruction land on this one,
    // so it has to be added last.
    out.program_.push_back({Pattern::Op::Match});
    out.classes_ = std::move(classes_);
    return {};
  }

 private:
  std::vector<char32_t> cps_;
  size_t pos_ = 0;
  std::string error_;
  std::vector<Pattern::CharClass> classes_;

  bool at_end() const { return pos_ >= cps_.size(); }
  // Gives 0 past the end, but a pattern may also contain a real NUL, so code that must tell them
  // apart uses at_end or has.
  char32_t peek(size_t ahead = 0) const { return pos_ + ahead < cps_.size() ? cps_[pos_ + ahead] : 0; }
  bool has(size_t ahead) const { return pos_ + ahead < cps_.size(); }

  std::unique_ptr<Node> failed(const char* msg) {
    // Keeps the first message, which is the one closest to the cause.
    if (error_.empty()) error_ = msg;
    return nullptr;
  }

  std::unique_ptr<Node> class_node(Ranges ranges, bool negated) {
    auto n = std::make_unique<Node>();
    n->kind = Node::Class;
    // The index is taken before the push, so it names the new entry. Every literal gets its own
    // class, so "aa" adds two.
    n->cls = static_cast<uint32_t>(classes_.size());
    classes_.push_back({std::move(ranges), negated});
    return n;
  }

  // Parses alternatives up to a ')' or the end, leaving the ')' for the caller. A single
  // alternative is returned as it is, without an Alt node around it.
  std::unique_ptr<Node> disjunction(int depth) {
    if (depth > kMaxDepth) return failed("groups nested too deeply");
    auto first = alternative(depth);
    if (!first) return nullptr;
    if (at_end() || peek() != '|') return first;
    auto alt = std::make_unique<Node>();
    alt->kind = Node::Alt;
    alt->kids.push_back(std::move(first));
    while (!at_end() && peek() == '|') {
      pos_++;
      auto next = alternative(depth);
      if (!next) return nullptr;
      alt->kids.push_back(std::move(next));
    }
    return alt;
  }

  // With nothing to read, as after the bar in "a|", it returns an empty Concat, which emits no
  // code and so matches the empty string.
  std::unique_ptr<Node> alternative(int depth) {
    auto seq = std::make_unique<Node>();
    seq->kind = Node::Concat;
    while (!at_end() && peek() != '|' && peek() != ')') {
      auto t = term(depth);
      if (!t) return nullptr;
      seq->kids.push_back(std::move(t));
    }
    return seq;
  }

  std::unique_ptr<Node> assertion(Pattern::Op op) {
    auto n = std::make_unique<Node>();
    n->kind = Node::Assert;
    n->assert_op = op;
    return n;
  }

  // Assertions return without looking for a quantifier, so in "^*" the star starts the next term
  // and fails there as "nothing to repeat".
  std::unique_ptr<Node> term(int depth) {
    char32_t c = peek();
    if (c == '^') return pos_++, assertion(Pattern::Op::LineStart);
    if (c == '$') return pos_++, assertion(Pattern::Op::LineEnd);
    if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
      pos_ += 2;
      return assertion(c == '\\' && cps_[pos_ - 1] == 'b' ? Pattern::Op::WordBoundary
                                                          : Pattern::Op::NotWordBoundary);
    }
    auto a = atom(depth);
    if (!a) return nullptr;
    return quantified(std::move(a));
  }

  // Reads {n}, {n,} or {n,m} at pos_; false (pos_ unchanged) when the text is no
  // quantifier, in which case "{" is a literal.
  bool brace_quantifier(int& min, int& max) {
    size_t p = pos_ + 1;
    auto number = [&](int& v) {
      size_t start = p;
      long long n = 0;
      while (p < cps_.size() && cps_[p] >= '0' && cps_[p] <= '9') {
        // Stops adding digits once the limit is passed, so a long number cannot overflow: for
        // 99999, n stays at 9999 and v becomes 1001, which quantified rejects.
        if (n <= kMaxRepeat) n = n * 10 + (cps_[p] - '0');
        p++;
      }
      v = n > kMaxRepeat ? kMaxRepeat + 1 : static_cast<int>(n);
      return p > start;
    };
    // At least one digit must follow the brace, so "{,5}" is plain text.
    if (!number(min)) return false;
    max = min;
    if (p < cps_.size() && cps_[p] == ',') {
      p++;
      // Covers "{2,}", which has no upper bound; digits after the comma replace it.
      max = -1;
      if (p < cps_.size() && cps_[p] >= '0' && cps_[p] <= '9') number(max);
    }
    if (p >= cps_.size() || cps_[p] != '}') return false;
    pos_ = p + 1;
    return true;
  }

  std::unique_ptr<Node> quantified(std::unique_ptr<Node> a) {
    int min, max;
    char32_t c = peek();
    if (at_end()) return a;
    if (c == '*') {
      min = 0, max = -1, pos_++;
    } else if (c == '+') {
      min = 1, max = -1, pos_++;
    } else if (c == '?') {
      min = 0, max = 1, pos_++;
    } else if (c == '{') {
      // In "a{x}" the brace is left unread, and the next term takes it as a literal.
      if (!brace_quantifier(min, max)) return a;
      if (min > kMaxRepeat || max > kMaxRepeat) return failed("repetition count too large");
      if (max != -1 && max < min) return failed("numbers out of order in quantifier");
    } else {
      return a;
    }
    if (!at_end() && peek() == '?') pos_++;  // lazy: irrelevant for a yes/no search
    auto r = std::make_unique<Node>();
    r->kind = Node::Repeat;
    r->min = min;
    r->max = max;
    r->kids.push_back(std::move(a));
    return r;
  }

  std::unique_ptr<Node> atom(int depth) {
    char32_t c = peek();
    switch (c) {
      case '*':
      case '+':
      case '?':
        return failed("nothing to repeat");
      case '{': {
        int mn, mx;
        size_t save = pos_;
        // A valid quantifier with nothing before it, such as a leading "{2}", is an error, while
        // other uses of '{' are literals.
        if (brace_quantifier(mn, mx)) {
          pos_ = save;
          return failed("nothing to repeat");
        }
        pos_++;
        return class_node({{c, c}}, false);
      }
      case '.':
        pos_++;
        // The dot is the negated set of line terminators, so it does not match a newline.
        return class_node(kLineTerminator, true);
      case '[':
        return char_class();
      case '(':
        return group(depth);
      case '\\':
        return atom_escape();
      default:
        pos_++;
        return class_node({{c, c}}, false);
    }
  }

  std::unique_ptr<Node> group(int depth) {
    pos_++;
    if (peek() == '?') {
      char32_t k = peek(1);
      if (k == ':') {
        pos_ += 2;
      } else if (k == '=' || k == '!' || (k == '<' && (peek(2) == '=' || peek(2) == '!'))) {
        // Tested before the named group below, which also begins with "?<".
        return failed("lookaround is not supported");
      } else if (k == '<') {
        pos_ += 2;
        size_t start = pos_;
        while (has(0) && (is_word(peek()) || peek() == '$')) pos_++;
        if (pos_ == start || peek() != '>') return failed("invalid group name");
        pos_++;
      } else {
        return failed("invalid group");
      }
    }
    // Only groups raise the depth. The inner node is returned unwrapped and no capture is
    // recorded, since search answers only yes or no; a following quantifier applies to the whole
    // group.
    auto inner = disjunction(depth + 1);
    if (!inner) return nullptr;
    if (at_end() || peek() != ')') return failed("unterminated group");
    pos_++;
    return inner;
  }

  // The escapes shared by atoms and classes that stand for one character.
  // Returns false with error_ set for an escape that is not accepted.
  bool character_escape(char32_t& out) {
    char32_t c = peek();
    switch (c) {
      case 't': out = '\t'; pos_++; return true;
      case 'n': out = '\n'; pos_++; return true;
      case 'v': out = '\v'; pos_++; return true;
      case 'f': out = '\f'; pos_++; return true;
      case 'r': out = '\r'; pos_++; return true;
      case '0':
        // "\0" is NUL only when no digit follows; "\01" ends as an invalid escape.
        if (peek(1) >= '0' && peek(1) <= '9') break;
        out = 0;
        pos_++;
        return true;
      case 'c': {
        char32_t l = peek(1);
        if ((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z')) {
          // Keeps the low five bits, so both 'J' (74) and 'j' (106) give 10, the newline.
          out = l % 32;
          pos_ += 2;
          return true;
        }
        break;
      }
      case 'x':
      case 'u': {
        int digits = c == 'x' ? 2 : 4;
        char32_t v = 0;
        for (int i = 1; i <= digits; i++) {
          int h = hex_value(peek(i));
          if (h < 0 || !has(i)) {
            error_ = "invalid escape";
            return false;
          }
          v = v * 16 + h;
        }
        out = v;
        // Skips the letter and its digits: "\x41" gives 4 * 16 + 1 = 65 and moves three places.
        pos_ += 1 + digits;
        return true;
      }
      default:
        // Letters and digits without a meaning of their own are refused. The test for 0 also
        // catches a backslash at the end of the pattern, as peek gives 0 there.
        if (c != 0 && !(c < 128 && isalnum(static_cast<int>(c)))) {
          out = c;  // escaped punctuation stands for itself
          pos_++;
          return true;
        }
    }
    if (c >= '1' && c <= '9') {
      error_ = "back-references are not supported";
    } else if (!has(0)) {
      error_ = "\\ at end of pattern";
    } else {
      error_ = "invalid escape";
    }
    return false;
  }

  // \d \D \w \W \s \S as ranges; false when the escape is none of them.
  bool class_escape(Ranges& out) {
    switch (peek()) {
      case 'd': out = kDigit; break;
      case 'D': out = complement(kDigit); break;
      case 'w': out = kWord; break;
      case 'W': out = complement(kWord); break;
      case 's': out = kSpace; break;
      case 'S': out = complement(kSpace); break;
      default: return false;
    }
    pos_++;
    return true;
  }

  std::unique_ptr<Node> atom_escape() {
    pos_++;
    Ranges r;
    // Set escapes go first, as character_escape would refuse their letters as invalid.
    if (class_escape(r)) return class_node(std::move(r), false);
    if (peek() == 'k') return failed("back-references are not supported");
    char32_t ch;
    if (!character_escape(ch)) return nullptr;
    return class_node({{ch, ch}}, false);
  }

  // One class atom: either a single character (ranges empty) or a set escape.
  bool class_atom(char32_t& ch, Ranges& set) {
    if (peek() != '\\') {
      ch = peek();
      pos_++;
      return true;
    }
    pos_++;
    if (class_escape(set)) return true;
    if (peek() == 'b') {
      // Inside a class \b means backspace; outside, term has already read it as a word boundary.
      ch = 0x08;
      pos_++;
      return true;
    }
    if (peek() == '-') {
      ch = '-';
      pos_++;
      return true;
    }
    return character_escape(ch);
  }

  std::unique_ptr<Node> char_class() {
    pos_++;
    bool negated = false;
    if (peek() == '^' && has(0)) {
      negated = true;
      pos_++;
    }
    Ranges ranges;
    while (true) {
      if (at_end()) return failed("unterminated character class");
      if (peek() == ']') {
        pos_++;
        break;
      }
      char32_t lo = 0;
      Ranges lo_set;
      if (!class_atom(lo, lo_set)) return nullptr;
      // Set escapes are not empty, so an empty lo_set means that lo holds a single character.
      if (!lo_set.empty()) {
        ranges.insert(ranges.end(), lo_set.begin(), lo_set.end());
        continue;  // "-" after a set escape is a literal, read next round
      }
      // A '-' just before ']' is no range, so "[a-]" holds 'a' and '-'.
      if (peek() == '-' && has(1) && peek(1) != ']') {
        pos_++;
        char32_t hi = 0;
        Ranges hi_set;
        if (!class_atom(hi, hi_set)) return nullptr;
        // A set cannot end a range, so "[a-\d]" is read as 'a', '-' and the digits.
        if (!hi_set.empty()) {
          ranges.push_back({lo, lo});
          ranges.push_back({'-', '-'});
          ranges.insert(ranges.end(), hi_set.begin(), hi_set.end());
          continue;
        }
        if (hi < lo) return failed("range out of order in character class");
        ranges.push_back({lo, hi});
      } else {
        ranges.push_back({lo, lo});
      }
    }
    return class_node(std::move(ranges), negated);
  }

  // Appends the code for a node so that a successful match runs on to the next instruction. The
  // size is checked on each call, and once error_ is set all further calls return at once, which
  // cuts large repeats short.
  void emit(const Node& n, std::vector<Pattern::Inst>& p) {
    if (!error_.empty()) return;
    if (p.size() > kMaxProgram) {
      error_ = "pattern too large";
      return;
    }
    using Op = Pattern::Op;
    switch (n.kind) {
      case Node::Empty:
        return;
      case Node::Class:
        p.push_back({Op::Class, n.cls});
        return;
      case Node::Assert:
        p.push_back({n.assert_op});
        return;
      case Node::Concat:
        for (auto& k : n.kids) emit(*k, p);
        return;
      // Each alternative but the last gets a Split before it and a Jump after it. "a|b" becomes 0:
      // Split 1, 3; 1: a; 2: Jump 4; 3: b. Targets are filled in later by index, because the
      // vector may move its elements as it grows.
      case Node::Alt: {
        std::vector<size_t> jumps;
        for (size_t i = 0; i < n.kids.size(); i++) {
          size_t split = p.size();
          bool last = i + 1 == n.kids.size();
          if (!last) p.push_back({Op::Split, static_cast<uint32_t>(split + 1)});
          emit(*n.kids[i], p);
          if (!last) {
            jumps.push_back(p.size());
            p.push_back({Op::Jump});
            p[split].y = static_cast<uint32_t>(p.size());
          }
        }
        for (size_t j : jumps) p[j].x = static_cast<uint32_t>(p.size());
        return;
      }
      case Node::Repeat: {
        // The required copies come first, then the optional part. "a+" becomes 0: a; 1: Split 2,
        // 4; 2: a; 3: Jump 1.
        for (int i = 0; i < n.min; i++) emit(*n.kids[0], p);
        if (n.max == -1) {
          size_t loop = p.size();
          p.push_back({Op::Split, static_cast<uint32_t>(loop + 1)});
          emit(*n.kids[0], p);
          p.push_back({Op::Jump, static_cast<uint32_t>(loop)});
          p[loop].y = static_cast<uint32_t>(p.size());
        } else {
          // Every optional copy can leave straight to the end. "a{2,4}" becomes two plain copies,
          // then Split 3, 6; a; Split 5, 6; a, with 6 the next instruction.
          std::vector<size_t> splits;
          for (int i = n.min; i < n.max; i++) {
            splits.push_back(p.size());
            p.push_back({Op::Split, static_cast<uint32_t>(p.size() + 1)});
            emit(*n.kids[0], p);
          }
          for (size_t s : splits) p[s].y = static_cast<uint32_t>(p.size());
        }
        return;
      }
    }
  }
};

platform::Result<Pattern, std::string> Pattern::compile(std::string_view source) {
  Pattern p;
  p.source_ = std::string(source);
  PatternCompiler c(source);
  if (auto r = c.run(p); !r) return fail(r.error());
  return p;
}

bool Pattern::search(std::string_view text) const {
  std::vector<char32_t> cps;
  for (size_t pos = 0; pos < text.size();) cps.push_back(utf8_next(text, pos));
  const size_t n = cps.size();

  // mark holds the generation in which an instruction was last visited, so raising gen clears the
  // whole set without touching the vector.
  std::vector<uint32_t> mark(program_.size(), 0);
  uint32_t gen = 0;
  std::vector<uint32_t> cur, next, stack;
  bool matched = false;

  // Follows every epsilon path from `start` at position `at`, keeping the states
  // that consume a character.
  auto add = [&](std::vector<uint32_t>& list, uint32_t start, size_t at) {
    stack.push_back(start);
    while (!stack.empty()) {
      uint32_t pc = stack.back();
      stack.pop_back();
      // Visiting each instruction once per position keeps the work per character bounded by the
      // program size, and it ends loops whose body can match nothing, as in "(a*)*".
      if (mark[pc] == gen) continue;
      mark[pc] = gen;
      const Inst& in = program_[pc];
      switch (in.op) {
        case Op::Class:
          list.push_back(pc);
          break;
        case Op::Match:
          matched = true;
          break;
        case Op::Jump:
          stack.push_back(in.x);
          break;
        case Op::Split:
          stack.push_back(in.y);
          stack.push_back(in.x);
          break;
        case Op::LineStart:
          if (at == 0) stack.push_back(pc + 1);
          break;
        case Op::LineEnd:
          if (at == n) stack.push_back(pc + 1);
          break;
        case Op::WordBoundary:
        case Op::NotWordBoundary: {
          // Positions outside the text count as non-word, so a word at the very start or end of
          // the text has a boundary there.
          bool before = at > 0 && is_word(cps[at - 1]);
          bool after = at < n && is_word(cps[at]);
          if ((before != after) == (in.op == Op::WordBoundary)) stack.push_back(pc + 1);
          break;
        }
      }
    }
  };

  // Marks start at 0, so gen must be 1 before the first add, or every instruction would seem
  // visited.
  gen++;
  // Decides empty text alone, as the loop below does not run then: "a*" matches it and "a" does
  // not.
  add(cur, 0, 0);
  for (size_t i = 0; i < n && !matched; i++) {
    gen++;
    next.clear();
    for (uint32_t pc : cur) {
      // cur holds only Class instructions, so x is an index into classes_ here.
      if (classes_[program_[pc].x].contains(cps[i])) add(next, pc + 1, i + 1);
    }
    // Starts a new attempt at every position, which lets the match begin anywhere. It shares the
    // generation with the lines above, so states already reached are not added twice.
    add(next, 0, i + 1);
    cur.swap(next);
  }
  return matched;
}

}  // namespace ds
