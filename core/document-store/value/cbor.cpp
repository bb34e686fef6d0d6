/*
 * Converts document values to CBOR bytes and back. Encoding runs through Writer, which uses the
 * shortest head and the narrowest float that keeps the exact bits, and can emit map entries
 * ordered by their encoded keys. Decoding runs through Reader, a recursive descent over one
 * borrowed span whose methods share a position and an error string; it also accepts longer heads,
 * unsorted maps and indefinite lengths. Sorting a value in place and then writing it plainly must
 * give the same bytes as the sorting write, so both paths order by encoded key and keep duplicates
 * in their given order.
 */
#include "document-store/cbor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/utf8.h"

namespace ds {

namespace {

// ---- writer -------------------------------------------------------------

uint64_t double_bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

double bits_double(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// The half-precision pattern of d when it converts back to exactly d's bits.
std::optional<uint16_t> exact_half(double d) {
  uint64_t b = double_bits(d);
  // Moves the sign from bit 63 to bit 15, where a half keeps it.
  uint16_t sign = uint16_t((b >> 48) & 0x8000);
  int exp = int((b >> 52) & 0x7ff);
  uint64_t mant = b & ((uint64_t(1) << 52) - 1);
  if (exp == 0x7ff) {  // infinity or NaN: the payload must fit in 10 bits
    // A double has 52 mantissa bits and a half has 10, so the low 42 must be zero or payload would
    // be lost. Infinity has mant 0 and becomes 0x7c00 plus the sign.
    if (mant & ((uint64_t(1) << 42) - 1)) return std::nullopt;
    return uint16_t(sign | 0x7c00 | (mant >> 42));
  }
  if (exp == 0 && mant == 0) return sign;  // +-0
  if (exp == 0) return std::nullopt;       // double subnormals are far below half range
  int e = exp - 1023;
  if (e >= -14 && e <= 15) {
    // Normal half range: the exponent bias changes from 1023 to 15. For 1.5, e is 0 and only the
    // top mantissa bit is set, giving 0x3c00 | 0x200 = 0x3e00.
    if (mant & ((uint64_t(1) << 42) - 1)) return std::nullopt;
    return uint16_t(sign | ((e + 15) << 10) | (mant >> 42));
  }
  if (e < -24 || e > -15) return std::nullopt;
  // Half subnormal: |d| = m * 2^-24 with 1 <= m < 1024.
  double m = std::ldexp(std::fabs(d), 24);
  // Scaling by a power of two is exact here, so a fractional m means bits finer than a half can
  // hold. 2^-24 gives m = 1 and the pattern 0x0001.
  if (m != std::floor(m) || m < 1 || m >= 1024) return std::nullopt;
  return uint16_t(sign | uint16_t(m));
}

// The single-precision pattern of d when it converts back to exactly d's bits.
std::optional<uint32_t> exact_single(double d) {
  uint64_t b = double_bits(d);
  if (std::isnan(d)) {
    uint64_t mant = b & ((uint64_t(1) << 52) - 1);
    // NaNs are narrowed by their bits, because a float conversion may alter the payload. The low
    // 29 bits (52 - 23) must be zero.
    if (mant & ((uint64_t(1) << 29) - 1)) return std::nullopt;
    return uint32_t(((b >> 32) & 0x80000000u) | 0x7f800000u | uint32_t(mant >> 29));
  }
  // Must precede the cast: converting a finite double outside float's range is undefined
  // behaviour. No value above the float maximum is exact in single precision, so nothing
  // representable is turned away.
  if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max())) return std::nullopt;
  float f = float(d);
  // Comparing bits instead of values keeps -0.0 apart from 0.0. A rounded value such as 0.1 widens
  // to different bits and is refused.
  if (double_bits(double(f)) != b) return std::nullopt;
  uint32_t fb;
  std::memcpy(&fb, &f, 4);
  return fb;
}

// Appends encoded items to one buffer that it owns. It has no error state of its own, so a caller
// that needs a size limit checks the length after writing.
class Writer {
 public:
  explicit Writer(size_t capacity) { out_.reserve(capacity); }

  void head(uint8_t major, uint64_t arg) { append_cbor_head(out_, major, arg); }

  void raw(const uint8_t* p, size_t n) {
    // A large byte string is mostly followed by a few small items (a
    // request's id): room for them spares a second copy of the whole buffer.
    if (n > out_.capacity() - out_.size()) out_.reserve(std::max(out_.size() * 2, out_.size() + n + 256));
    // p must not point into out_, since the reserve above may move the buffer. sorted_map meets
    // this by copying from a second Writer.
    out_.insert(out_.end(), p, p + n);
  }

  void integer(Int i) {
    const Int max64 = Int(UINT64_MAX);
    if (i >= 0 && i <= max64) return head(0, uint64_t(i));
    // CBOR stores a negative as -1 minus the value: -1 becomes 0 and -2^64 becomes 2^64 - 1, the
    // last one that fits a plain head.
    if (i < 0 && i >= -max64 - 1) return head(1, uint64_t(-1 - i));
    // Bignum: tag 2 over the magnitude, tag 3 over -1 minus the value.
    unsigned __int128 m = i >= 0 ? (unsigned __int128)i : (unsigned __int128)(-1 - i);
    head(6, i >= 0 ? 2 : 3);
    uint8_t buf[16];
    int n = 0;
    // Fills buf from its end, so the bytes come out most significant first without leading zeros.
    // m is at least 2^64 here, so n is between 9 and 16; 2^64 itself gives 01 followed by eight
    // zero bytes.
    while (m) {
      buf[15 - n] = uint8_t(m & 0xff);
      m >>= 8;
      n++;
    }
    head(2, uint64_t(n));
    raw(buf + 16 - n, size_t(n));
  }

  void floating(double d) {
    // Tries the widths from narrow to wide and takes the first that is exact: 1.5 fits a half,
    // 100000.0 needs a single and 0.1 needs the full double.
    if (auto h = exact_half(d)) {
      out_.push_back(0xf9);
      be(*h, 2);
    } else if (auto s = exact_single(d)) {
      out_.push_back(0xfa);
      be(*s, 4);
    } else {
      out_.push_back(0xfb);
      be(double_bits(d), 8);
    }
  }

  // Writes v; with canonical set, every map's entries go out in key order.
  void value(const Value& v, bool canonical) {
    switch (v.kind) {
      case Value::Kind::Integer: integer(v.integer); return;
      case Value::Kind::Bytes:
        head(2, v.bytes.size());
        raw(v.bytes.data(), v.bytes.size());
        return;
      case Value::Kind::Float: floating(v.number); return;
      case Value::Kind::Text:
        head(3, v.text.size());
        raw(reinterpret_cast<const uint8_t*>(v.text.data()), v.text.size());
        return;
      // Major type 7 with arguments 20 and 21, the codes that Reader::simple turns back into false
      // and true.
      case Value::Kind::Bool: out_.push_back(v.boolean ? 0xf5 : 0xf4); return;
      case Value::Kind::Null: out_.push_back(0xf6); return;
      case Value::Kind::Tag:
        head(6, v.tag);
        value(v.tag_inner(), canonical);
        return;
      case Value::Kind::Array:
        head(4, v.array.size());
        for (const Value& e : v.array) value(e, canonical);
        return;
      case Value::Kind::Map:
        head(5, v.map.size());
        // A map with fewer than two entries has no order to fix, but its key and value still
        // receive canonical below, so maps nested inside them are sorted.
        if (canonical && v.map.size() > 1) return sorted_map(v.map);
        for (const MapEntry& e : v.map) {
          value(e.key, canonical);
          value(e.value, canonical);
        }
        return;
    }
  }

  Bytes& bytes() { return out_; }

 private:
  void be(uint64_t x, int n) {
    // Writes the low n bytes of x, most significant first: 0x3e00 with n = 2 gives 3e 00.
    for (int i = n - 1; i >= 0; i--) out_.push_back(uint8_t(x >> (8 * i)));
  }

  // Encodes each key once, orders the entries by those bytes (stable), and
  // writes them without reordering the value itself.
  void sorted_map(const Map& m) {
    // All keys go into one separate buffer. Slots hold offsets into it rather than pointers,
    // because the buffer may move while later keys are appended.
    Writer keys(16 * m.size());
    struct Slot {
      size_t begin, end, index;
    };
    std::vector<Slot> slots;
    slots.reserve(m.size());
    for (size_t i = 0; i < m.size(); i++) {
      size_t b = keys.out_.size();
      // Keys are written canonically too, so a key that is itself a map is compared by its sorted
      // form.
      keys.value(m[i].key, true);
      slots.push_back({b, keys.out_.size(), i});
    }
    // Taken only after the last key is written; an earlier pointer could dangle once the buffer
    // grew.
    const uint8_t* base = keys.out_.data();
    auto less = [base](const Slot& a, const Slot& b) {
      // Compares unsigned bytes, head included. Text length sits in the head, so "b" (61 62) comes
      // before "aa" (62 61 61).
      return std::lexicographical_compare(base + a.begin, base + a.end, base + b.begin, base + b.end);
    };
    // Entries already in order skip the sort and the temporary storage it may need.
    if (!std::is_sorted(slots.begin(), slots.end(), less))
      std::stable_sort(slots.begin(), slots.end(), less);
    for (const Slot& s : slots) {
      raw(base + s.begin, s.end - s.begin);
      value(m[s.index].value, true);
    }
  }

  Bytes out_;
};

// ---- reader -------------------------------------------------------------


double half_to_double(uint16_t h) {
  int exp = (h >> 10) & 0x1f;
  int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    // Covers zero and the subnormals, which have no implied leading bit.
    v = std::ldexp(double(mant), -24);
  } else if (exp == 31) {
    // Keep the payload bits so a NaN reads back as the same pattern it was written from.
    uint64_t b = (uint64_t(h & 0x8000) << 48) | (uint64_t(0x7ff) << 52) | (uint64_t(mant) << 42);
    return bits_double(b);
  } else {
    // 1024 restores the implied leading bit, and 25 is the bias 15 plus the 10 mantissa bits.
    // 0x3e00 has exp 15 and mant 512, so 1536 * 2^-10 = 1.5.
    v = std::ldexp(double(mant + 1024), exp - 25);
  }
  // Negating instead of multiplying by a sign test keeps -0.0, as the negation of 0.0 sets the
  // sign bit.
  return (h & 0x8000) ? -v : v;
}

// Containers reserve at most this many slots up front; beyond it they grow
// as elements arrive.
constexpr size_t kMaxReserve = 64;

// Borrows the input, which must outlive the reader. Its reading methods return false on failure
// with the message in err_; bignum alone may also return false without a message, to ask for the
// fallback.
class Reader {
 public:
  Reader(std::span<const uint8_t> in) : p_(in.data()), n_(in.size()) {}

  // Reads one item at pos_ and leaves pos_ just behind it. depth is the number of containers and
  // tags around the item. out is assigned only once the item has been read whole.
  bool item(Value& out, size_t depth) {
    if (pos_ >= n_) return eof();
    size_t start = pos_;
    uint8_t ib = p_[pos_++];
    uint8_t major = ib >> 5;
    uint8_t ai = ib & 31;
    uint64_t arg = 0;
    bool indefinite = false;
    // Must come before argument: for major type 7 the low bits select a simple value or a float
    // width, not a length or count.
    if (major == 7) return simple(out, ai, start);
    if (!argument(ai, arg, indefinite, start)) return false;
    switch (major) {
      case 0:
        out = int_value(Int(arg));
        return true;
      case 1:
        // Widening to Int before the subtraction lets arg = 2^64 - 1 become -2^64 without
        // overflow.
        out = int_value(-1 - Int(arg));
        return true;
      case 2:
      case 3: {
        if (major == 2 && !indefinite) {
          // Compares with the bytes left instead of computing pos_ + arg, which could wrap for a
          // length near 2^64.
          if (arg > n_ - pos_) return eof();
          out = bytes_value(Bytes(p_ + pos_, p_ + pos_ + size_t(arg)));
          pos_ += size_t(arg);
          return true;
        }
        std::string buf;
        if (!string_body(major, arg, indefinite, buf, start)) return false;
        // Validation runs on the joined text, so a character split over two chunks is accepted.
        if (major == 3) {
          if (!platform::valid_utf8(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()))
            return fail("invalid UTF-8 in text string at offset " + std::to_string(start));
          out = text_value(std::move(buf));
        } else {
          out = bytes_value(Bytes(buf.begin(), buf.end()));
        }
        return true;
      }
      case 4: {
        if (!enter(depth, start)) return false;
        Value v = array_value();
        if (indefinite) {
          while (true) {
            if (pos_ >= n_) return eof();
            // The break byte has to be looked for before calling item, which reports it as an
            // error.
            if (p_[pos_] == 0xff) {
              pos_++;
              break;
            }
            // The element is decoded in place. The reference stays valid during the call, because
            // nested items grow their own containers and not this one.
            v.array.emplace_back();
            if (!item(v.array.back(), depth + 1)) return false;
          }
        } else {
          // Every element takes at least one byte, so a count beyond the
          // input is truncated input. Storage grows with the elements
          // actually read: a header alone never allocates much.
          if (arg > n_ - pos_) return eof();
          v.array.reserve(std::min<size_t>(size_t(arg), kMaxReserve));
          for (uint64_t k = 0; k < arg; k++) {
            v.array.emplace_back();
            if (!item(v.array.back(), depth + 1)) return false;
          }
        }
        out = std::move(v);
        return true;
      }
      case 5: {
        if (!enter(depth, start)) return false;
        Value v = map_value();
        if (indefinite) {
          while (true) {
            if (pos_ >= n_) return eof();
            if (p_[pos_] == 0xff) {
              pos_++;
              break;
            }
            v.map.emplace_back();
            if (!item(v.map.back().key, depth + 1)) return false;
            // Caught here to name the real problem; item would only report an unexpected break.
            if (pos_ < n_ && p_[pos_] == 0xff)
              return fail("syntax error at offset " + std::to_string(pos_) + ": map key without value");
            if (!item(v.map.back().value, depth + 1)) return false;
          }
        } else {
          // An entry takes at least two bytes, one each for key and value. Halving the remainder
          // avoids the overflow that doubling arg could cause: with 3 bytes left, at most 1 entry
          // is possible.
          if (arg > (n_ - pos_) / 2) return eof();
          v.map.reserve(std::min<size_t>(size_t(arg), kMaxReserve));
          for (uint64_t k = 0; k < arg; k++) {
            v.map.emplace_back();
            if (!item(v.map.back().key, depth + 1) || !item(v.map.back().value, depth + 1)) return false;
          }
        }
        out = std::move(v);
        return true;
      }
      case 6: {
        if (indefinite) return fail("syntax error at offset " + std::to_string(start) + ": indefinite-length tag");
        if (!enter(depth, start)) return false;
        if ((arg == 2 || arg == 3) && bignum(out, arg == 3)) return true;
        // Tells the two false results of bignum apart. With err_ set, the string's head could not
        // be read; with err_ empty, pos_ is back at the inner item and it is read as an ordinary
        // tagged value.
        if (!err_.empty()) return false;
        Value inner;
        if (!item(inner, depth + 1)) return false;
        out = tag_value(arg, std::move(inner));
        return true;
      }
    }
    return fail("syntax error at offset " + std::to_string(start));
  }

  const std::string& error() const { return err_; }

 private:
  bool fail(std::string e) {
    if (err_.empty()) err_ = std::move(e);
    return false;
  }
  bool eof() { return fail("unexpected end of input at offset " + std::to_string(n_)); }

  bool enter(size_t depth, size_t start) {
    // depth starts at 0, so depth + 1 is the level this container or tag would occupy. The check
    // runs before any recursion and so bounds the stack that decoding uses.
    if (depth + 1 > MAX_DECODE_DEPTH)
      return fail("nesting exceeds " + std::to_string(MAX_DECODE_DEPTH) + " levels at offset " +
                  std::to_string(start));
    return true;
  }

  bool argument(uint8_t ai, uint64_t& arg, bool& indefinite, size_t start) {
    if (ai < 24) {
      arg = ai;
      return true;
    }
    if (ai == 31) {
      uint8_t major = p_[start] >> 5;
      if (major < 2 || major == 6)
        return fail("syntax error at offset " + std::to_string(start) + ": indefinite length on major type " +
                    std::to_string(major));
      // arg is left unset in this case, so callers must test indefinite before they use it.
      indefinite = true;
      return true;
    }
    if (ai > 27)
      return fail("syntax error at offset " + std::to_string(start) + ": reserved additional information " +
                  std::to_string(ai));
    // 24, 25, 26 and 27 mean 1, 2, 4 and 8 bytes. Longer forms than needed are accepted: 19 00 01
    // reads as 1.
    size_t len = size_t(1) << (ai - 24);
    if (n_ - pos_ < len) return eof();
    arg = 0;
    for (size_t i = 0; i < len; i++) arg = (arg << 8) | p_[pos_++];
    return true;
  }

  // Reads a definite string or the chunks of an indefinite one, all of `major`.
  bool string_body(uint8_t major, uint64_t arg, bool indefinite, std::string& buf, size_t start) {
    if (!indefinite) {
      if (arg > n_ - pos_) return eof();
      buf.assign(reinterpret_cast<const char*>(p_ + pos_), size_t(arg));
      pos_ += size_t(arg);
      return true;
    }
    while (true) {
      if (pos_ >= n_) return eof();
      size_t cstart = pos_;
      uint8_t ib = p_[pos_++];
      // Tested before the major type, because 0xff itself carries major type 7 and would be
      // refused as a bad chunk.
      if (ib == 0xff) return true;
      // Chunks must be definite strings of the same type. Refusing 31 here also guarantees that
      // argument sets len below.
      if ((ib >> 5) != major || (ib & 31) == 31)
        return fail("syntax error at offset " + std::to_string(cstart) + ": bad chunk in indefinite string");
      uint64_t len;
      bool ind = false;
      if (!argument(ib & 31, len, ind, cstart)) return false;
      if (len > n_ - pos_) return eof();
      buf.append(reinterpret_cast<const char*>(p_ + pos_), size_t(len));
      pos_ += size_t(len);
    }
  }

  // Tag 2 or 3 around a byte string of at most 16 bytes reads as an integer
  // when it fits 128 bits. An indefinite-length string reads like its
  // definite form: the integer re-encodes without the tag, so reading it as a
  // tag would make a value and its re-read copy differ. Returns false
  // (without error) to fall back to a plain tag value, leaving the position
  // unchanged.
  bool bignum(Value& out, bool negative) {
    if (pos_ >= n_) return false;
    uint8_t ib = p_[pos_];
    if ((ib >> 5) != 2) return false;
    size_t save = pos_;
    pos_++;
    uint64_t len;
    bool ind = false;
    if (!argument(ib & 31, len, ind, save)) return false;
    std::string chunks;
    if (ind) {
      if (!string_body(2, 0, true, chunks, save)) {
        // A malformed string is the tag's inner item's error to report.
        err_.clear();
        pos_ = save;
        return false;
      }
    } else {
      // No error is recorded: the fallback reads the same string again and reports the truncation
      // itself.
      if (len > n_ - pos_) {
        pos_ = save;
        return false;
      }
      chunks.assign(reinterpret_cast<const char*>(p_ + pos_), size_t(len));
      pos_ += size_t(len);
    }
    if (chunks.size() > 16) {
      pos_ = save;
      return false;
    }
    unsigned __int128 m = 0;
    // At most 16 shifts of 8 bits, so nothing falls off the top. An empty string leaves 0, and the
    // bytes 38 62 give 0x3862 = 14434.
    for (unsigned char c : chunks) m = (m << 8) | c;
    const unsigned __int128 max = (unsigned __int128)std::numeric_limits<Int>::max();
    if (m > max) {
      pos_ = save;
      return false;
    }
    // m is at most the Int maximum, so -1 - m reaches the Int minimum without overflow. The byte
    // 0a under tag 3 gives -11.
    out = int_value(negative ? -1 - Int(m) : Int(m));
    return true;
  }

  bool simple(Value& out, uint8_t ai, size_t start) {
    switch (ai) {
      case 20: out = bool_value(false); return true;
      case 21: out = bool_value(true); return true;
      case 22: out = null_value(); return true;
      case 25:
      case 26:
      case 27: {
        size_t len = size_t(1) << (ai - 24);
        if (n_ - pos_ < len) return eof();
        uint64_t b = 0;
        for (size_t i = 0; i < len; i++) b = (b << 8) | p_[pos_++];
        if (ai == 25) {
          out = float_value(half_to_double(uint16_t(b)));
        } else if (ai == 26) {
          uint32_t fb = uint32_t(b);
          float f;
          std::memcpy(&f, &fb, 4);
          if (std::isnan(f)) {
            // Widen NaNs by their bits so the payload survives.
            uint64_t db = (uint64_t(fb & 0x80000000u) << 32) | (uint64_t(0x7ff) << 52) |
                          (uint64_t(fb & 0x7fffffu) << 29);
            out = float_value(bits_double(db));
          } else {
            out = float_value(double(f));
          }
        } else {
          out = float_value(bits_double(b));
        }
        return true;
      }
      case 24: {
        if (pos_ >= n_) return eof();
        uint8_t s = p_[pos_++];
        // Values below 32 are not valid in the two-byte form; the rest are well formed but have no
        // Value to map to.
        if (s < 32)
          return fail("syntax error at offset " + std::to_string(start) + ": invalid simple value encoding");
        return fail("unsupported simple value " + std::to_string(s) + " at offset " + std::to_string(start));
      }
      case 31: return fail("syntax error at offset " + std::to_string(start) + ": unexpected break");
      case 28:
      case 29:
      case 30:
        return fail("syntax error at offset " + std::to_string(start) + ": reserved additional information " +
                    std::to_string(ai));
      default:
        return fail("unsupported simple value " + std::to_string(ai) + " at offset " + std::to_string(start));
    }
  }

  const uint8_t* p_;
  size_t n_;
  // Index of the next unread byte. It never exceeds n_, so n_ - pos_ cannot wrap.
  size_t pos_ = 0;
  // Empty means no failure so far; item relies on that after bignum returns false.
  std::string err_;
};

}  // namespace

void sort_cbor_map_entries(Map& entries) {
  if (entries.size() < 2) return;
  std::vector<Bytes> keys;
  keys.reserve(entries.size());
  // Writes nested maps in their stored order, so keys that contain maps must already be canonical.
  // canonicalize_cbor ensures this by handling the entries before it sorts them.
  for (const MapEntry& e : entries) keys.push_back(encode_key_bytes(e.key));
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // Sorts indices so that the encoded keys and the entries stay in place. Stability keeps entries
  // with equal keys in their given order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  Map sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

Value canonicalize_cbor(Value v) {
  switch (v.kind) {
    case Value::Kind::Tag:
    case Value::Kind::Array:
      // Tag shares this loop, which relies on a tag's inner value being held in v.array.
      for (Value& e : v.array) e = canonicalize_cbor(std::move(e));
      break;
    case Value::Kind::Map:
      for (MapEntry& e : v.map) {
        e.key = canonicalize_cbor(std::move(e.key));
        e.value = canonicalize_cbor(std::move(e.value));
      }
      sort_cbor_map_entries(v.map);
      break;
    default: break;
  }
  return v;
}

void append_cbor_head(Bytes& out, uint8_t major, uint64_t arg) {
  const uint8_t m = uint8_t(major << 5);
  int n = 0;
  // Picks the shortest form, on which canonical output depends. For major 0, 23 is the single byte
  // 17, while 500 goes to the two-byte branch and gives 19 01 f4.
  if (arg < 24) {
    out.push_back(uint8_t(m | arg));
    return;
  }
  if (arg <= 0xff) {
    out.push_back(m | 24);
    n = 1;
  } else if (arg <= 0xffff) {
    out.push_back(m | 25);
    n = 2;
  } else if (arg <= 0xffffffffu) {
    out.push_back(m | 26);
    n = 4;
  } else {
    out.push_back(m | 27);
    n = 8;
  }
  for (int i = n - 1; i >= 0; i--) out.push_back(uint8_t(arg >> (8 * i)));
}

Bytes encode_key_bytes(const Value& v) {
  Writer w(16);
  // Keeps maps in their stored order and applies no size limit.
  w.value(v, false);
  return std::move(w.bytes());
}

platform::Result<Bytes, CodecError> canonical_cbor_bytes(const Value& v) {
  // Writing maps in key order gives the same bytes as canonicalize_cbor then
  // a plain write, without copying or reordering the caller's value.
  Writer w(256);
  w.value(v, true);
  // The limit applies to the finished length, so an oversized value is encoded in full before it
  // is refused.
  if (w.bytes().size() > MAX_ENCODED_SIZE) return platform::fail(CodecError::payload_too_large(w.bytes().size()));
  return std::move(w.bytes());
}

platform::Result<Bytes, CodecError> canonical_cbor_bytes(const Document& d) {
  return canonical_cbor_bytes(d.value());
}

platform::Result<Value, std::string> decode_cbor_item(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  Value v;
  // Bytes behind the first item are ignored, not reported.
  if (!r.item(v, 0)) return platform::fail(r.error());
  return v;
}

namespace {
// Null means that nobody is counting. The counters are not owned here and must outlive any decode
// that may still use them.
std::atomic<CodecCounts*> installed_counts{nullptr};
}  // namespace

// Release here pairs with the acquire in codec_counts, so a thread that sees the pointer also sees
// the counters as they were set up before the call.
void count_codec_calls(CodecCounts* counts) { installed_counts.store(counts, std::memory_order_release); }

CodecCounts* codec_counts() { return installed_counts.load(std::memory_order_acquire); }

platform::Result<Document, DocumentError> decode_cbor(std::span<const uint8_t> bytes) {
  // Counted before decoding, so failed decodes are included. Relaxed order is enough for a tally
  // that publishes no other data.
  if (CodecCounts* counts = codec_counts()) counts->decodes.fetch_add(1, std::memory_order_relaxed);
  auto v = decode_cbor_item(bytes);
  if (!v) return platform::fail(DocumentError::cbor("decode: " + v.error()));
  auto doc = Document::from_value(std::move(v).value());
  // Any refusal by from_value is reported as a top level that is not a map.
  if (!doc) return platform::fail(DocumentError::not_a_map());
  return std::move(*doc);
}

}  // namespace ds
