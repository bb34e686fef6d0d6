/*
 * Decodes, encodes and negates curve points and multiplies them by scalars, using the field
 * routines. Additions and doublings leave a ge_p1p1, which must be converted before the next step:
 * ge_p2 is enough for a doubling, but an addition reads T and needs ge_p3. The curve constants and
 * multiples of B are built on the first call to tables() and only read afterwards. Base
 * multiplication picks table entries by conditional moves, while the double multiplication
 * branches and indexes on its digits.
 */
#include "quor-core/crypto/ed25519/point.h"

namespace quor_ed25519 {

namespace {

// Completed coordinates: x = X/Z, y = Y/T (the output of an addition or doubling).
struct ge_p1p1 {
  fe X, Y, Z, T;
};

// Projective coordinates: x = X/Z, y = Y/Z.
struct ge_p2 {
  fe X, Y, Z;
};

// An affine point ready for mixed addition: (y + x, y - x, 2 d x y).
struct ge_precomp {
  fe yplusx, yminusx, xy2d;
};

// A projective point ready for addition: (Y + X, Y - X, Z, 2 d T).
struct ge_cached {
  fe YplusX, YminusX, Z, T2d;
};

struct Tables {
  fe d;
  fe d2;
  fe sqrtm1;
  ge_p3 base;
  // fixed[i][j] = (j + 1) * 256^i * B, for the constant-time base multiplication.
  ge_precomp fixed[32][8];
  // odd[k] = (2k + 1) * B, for the variable-time double multiplication.
  ge_precomp odd[64];
};

const Tables& tables();

// Brings X/Z and Y/T to the common denominator Z*T, so no inversion is needed. It costs one
// multiplication less than p1p1_to_p3, which also has to produce T.
void p1p1_to_p2(ge_p2& r, const ge_p1p1& p) {
  fe_mul(r.X, p.X, p.T);
  fe_mul(r.Y, p.Y, p.Z);
  fe_mul(r.Z, p.Z, p.T);
}

void p1p1_to_p3(ge_p3& r, const ge_p1p1& p) {
  fe_mul(r.X, p.X, p.T);
  fe_mul(r.Y, p.Y, p.Z);
  fe_mul(r.Z, p.Z, p.T);
  fe_mul(r.T, p.X, p.Y);
}

void p3_to_p2(ge_p2& r, const ge_p3& p) {
  r.X = p.X;
  r.Y = p.Y;
  r.Z = p.Z;
}

void p3_to_cached(ge_cached& r, const ge_p3& p, const fe& d2) {
  fe_add(r.YplusX, p.Y, p.X);
  fe_sub(r.YminusX, p.Y, p.X);
  r.Z = p.Z;
  fe_mul(r.T2d, p.T, d2);
}

// With p = (X, Y, Z) this gives x = 2XY / (Y^2 - X^2) and y = (Y^2 + X^2) / (2Z^2 - (Y^2 - X^2)).
// The product 2XY comes from (X + Y)^2 - (X^2 + Y^2), which replaces a multiplication by a
// squaring.
void p2_dbl(ge_p1p1& r, const ge_p2& p) {
  fe t0;
  fe_sq(r.X, p.X);
  fe_sq(r.Z, p.Y);
  fe_sq(r.T, p.Z);
  fe_add(r.T, r.T, r.T);
  fe_carry(r.T);
  fe_add(r.Y, p.X, p.Y);
  fe_sq(t0, r.Y);
  fe_add(r.Y, r.Z, r.X);
  fe_sub(r.Z, r.Z, r.X);
  fe_sub(r.X, t0, r.Y);
  fe_sub(r.T, r.T, r.Z);
}

void p3_dbl(ge_p1p1& r, const ge_p3& p) {
  ge_p2 q;
  p3_to_p2(q, p);
  p2_dbl(r, q);
}

// The formula also holds when p equals q or either is the identity, so callers need no special
// cases; make_tables relies on this when it first adds p to itself.
void ge_add(ge_p1p1& r, const ge_p3& p, const ge_cached& q) {
  fe t0;
  fe_add(r.X, p.Y, p.X);
  fe_sub(r.Y, p.Y, p.X);
  fe_mul(r.Z, r.X, q.YplusX);
  fe_mul(r.Y, r.Y, q.YminusX);
  fe_mul(r.T, q.T2d, p.T);
  fe_mul(r.X, p.Z, q.Z);
  fe_add(t0, r.X, r.X);
  fe_sub(r.X, r.Z, r.Y);
  fe_add(r.Y, r.Z, r.Y);
  fe_add(r.Z, t0, r.T);
  fe_sub(r.T, t0, r.T);
}

// Adds -q without building it: negating x swaps Y + X with Y - X and flips the sign of the T2d
// term, hence the exchanged operands here and in the last two lines.
void ge_sub(ge_p1p1& r, const ge_p3& p, const ge_cached& q) {
  fe t0;
  fe_add(r.X, p.Y, p.X);
  fe_sub(r.Y, p.Y, p.X);
  fe_mul(r.Z, r.X, q.YminusX);
  fe_mul(r.Y, r.Y, q.YplusX);
  fe_mul(r.T, q.T2d, p.T);
  fe_mul(r.X, p.Z, q.Z);
  fe_add(t0, r.X, r.X);
  fe_sub(r.X, r.Z, r.Y);
  fe_add(r.Y, r.Z, r.Y);
  fe_sub(r.Z, t0, r.T);
  fe_add(r.T, t0, r.T);
}

// Same as ge_add with the second Z equal to 1, so 2 * p.Z replaces a multiplication.
void ge_madd(ge_p1p1& r, const ge_p3& p, const ge_precomp& q) {
  fe t0;
  fe_add(r.X, p.Y, p.X);
  fe_sub(r.Y, p.Y, p.X);
  fe_mul(r.Z, r.X, q.yplusx);
  fe_mul(r.Y, r.Y, q.yminusx);
  fe_mul(r.T, q.xy2d, p.T);
  fe_add(t0, p.Z, p.Z);
  fe_sub(r.X, r.Z, r.Y);
  fe_add(r.Y, r.Z, r.Y);
  fe_add(r.Z, t0, r.T);
  fe_sub(r.T, t0, r.T);
}

void ge_msub(ge_p1p1& r, const ge_p3& p, const ge_precomp& q) {
  fe t0;
  fe_add(r.X, p.Y, p.X);
  fe_sub(r.Y, p.Y, p.X);
  fe_mul(r.Z, r.X, q.yminusx);
  fe_mul(r.Y, r.Y, q.yplusx);
  fe_mul(r.T, q.xy2d, p.T);
  fe_add(t0, p.Z, p.Z);
  fe_sub(r.X, r.Z, r.Y);
  fe_add(r.Y, r.Z, r.Y);
  fe_sub(r.Z, t0, r.T);
  fe_add(r.T, t0, r.T);
}

void p3_0(ge_p3& h) {
  fe_0(h.X);
  fe_1(h.Y);
  fe_1(h.Z);
  fe_0(h.T);
}

// The identity (0, 1) in table form: y + x = y - x = 1 and 2dxy = 0.
void precomp_0(ge_precomp& h) {
  fe_1(h.yplusx);
  fe_1(h.yminusx);
  fe_0(h.xy2d);
}

void precomp_cmov(ge_precomp& t, const ge_precomp& u, unsigned b) {
  fe_cmov(t.yplusx, u.yplusx, b);
  fe_cmov(t.yminusx, u.yminusx, b);
  fe_cmov(t.xy2d, u.xy2d, b);
}

void to_precomp(ge_precomp& r, const ge_p3& p, const fe& d2) {
  fe zinv, x, y;
  fe_invert(zinv, p.Z);
  fe_mul(x, p.X, zinv);
  fe_mul(y, p.Y, zinv);
  fe_add(r.yplusx, y, x);
  fe_carry(r.yplusx);
  fe_sub(r.yminusx, y, x);
  fe_mul(r.xy2d, x, y);
  fe_mul(r.xy2d, r.xy2d, d2);
}

void add_p3(ge_p3& r, const ge_p3& p, const ge_p3& q, const fe& d2) {
  ge_cached c;
  ge_p1p1 t;
  p3_to_cached(c, q, d2);
  ge_add(t, p, c);
  p1p1_to_p3(r, t);
}

// The constants are passed in because make_tables calls this while the static in tables() is still
// being initialised, and calling tables() from here would re-enter that initialisation. On false,
// h may already be partly overwritten and must not be used.
bool decode(ge_p3& h, const uint8_t s[32], const fe& d, const fe& sqrtm1) {
  fe u, v, v3, vxx, check;
  fe_frombytes(h.Y, s);
  uint8_t canon[32];
  fe_tobytes(canon, h.Y);
  // Re-encoding exposes an unreduced y: p + 1 comes back as 1 and differs from s. The mask leaves
  // out the sign bit, which fe_frombytes dropped.
  unsigned diff = (canon[31] ^ s[31]) & 0x7f;
  for (int i = 0; i < 31; i++) diff |= canon[i] ^ s[i];
  if (diff != 0) return false;  // y >= p

  fe_1(h.Z);
  fe_sq(u, h.Y);
  fe_mul(v, u, d);
  fe_sub(u, u, h.Z);  // u = y^2 - 1
  fe_add(v, v, h.Z);  // v = d y^2 + 1
  fe_carry(v);

  fe_sq(v3, v);
  fe_mul(v3, v3, v);  // v^3
  fe_sq(h.X, v3);
  fe_mul(h.X, h.X, v);
  fe_mul(h.X, h.X, u);  // u v^7
  fe_pow22523(h.X, h.X);
  fe_mul(h.X, h.X, v3);
  fe_mul(h.X, h.X, u);  // x = u v^3 (u v^7)^((p-5)/8)

  // If v x^2 = u, x is the root. If v x^2 = -u, multiplying x by sqrt(-1) flips the sign and makes
  // it one. Any other value means u/v has no square root.
  fe_sq(vxx, h.X);
  fe_mul(vxx, vxx, v);
  fe_sub(check, vxx, u);
  if (!fe_iszero(check)) {
    fe_add(check, vxx, u);
    if (!fe_iszero(check)) return false;  // no square root: not a point
    fe_mul(h.X, h.X, sqrtm1);
  }
  const int sign = s[31] >> 7;
  // Zero is its own negative, so accepting the sign bit here would give the points with y = 1 and
  // y = -1 a second encoding.
  if (fe_iszero(h.X) && sign) return false;
  // p is odd, so x and p - x differ in their lowest bit and exactly one of them matches the
  // requested sign.
  if (fe_isnegative(h.X) != sign) fe_neg(h.X, h.X);
  fe_mul(h.T, h.X, h.Y);
  return true;
}

Tables make_tables() {
  Tables t;
  fe a, b;
  // d = -121665 / 121666
  a = fe{{121666, 0, 0, 0, 0}};
  fe_invert(b, a);
  a = fe{{121665, 0, 0, 0, 0}};
  fe_mul(b, b, a);
  fe_neg(t.d, b);
  fe_add(t.d2, t.d, t.d);
  fe_carry(t.d2);
  // sqrt(-1) = 2^((p-1)/4) = (2^((p-5)/8))^2 * 2
  a = fe{{2, 0, 0, 0, 0}};
  fe_pow22523(b, a);
  fe_sq(b, b);
  fe_mul(t.sqrtm1, b, a);
  // B: y = 4/5, x even.
  a = fe{{5, 0, 0, 0, 0}};
  fe_invert(b, a);
  a = fe{{4, 0, 0, 0, 0}};
  fe_mul(b, b, a);
  uint8_t enc[32];
  fe_tobytes(enc, b);
  decode(t.base, enc, t.d, t.sqrtm1);

  // p holds 256^i * B and q runs through p, 2p, ..., 8p; eight doublings then move p to the next
  // row. For example, fixed[1][2] is 3 * 256 * B = 768B.
  ge_p3 p = t.base;
  for (int i = 0; i < 32; i++) {
    ge_p3 q = p;
    for (int j = 0; j < 8; j++) {
      to_precomp(t.fixed[i][j], q, t.d2);
      add_p3(q, q, p, t.d2);
    }
    for (int k = 0; k < 8; k++) {
      ge_p1p1 r;
      p3_dbl(r, p);
      p1p1_to_p3(p, r);
    }
  }

  // Stepping by 2B from B reaches 127B at k = 63, the largest digit slide may produce for b.
  ge_p3 b2, q = t.base;
  ge_p1p1 r;
  p3_dbl(r, t.base);
  p1p1_to_p3(b2, r);
  for (int k = 0; k < 64; k++) {
    to_precomp(t.odd[k], q, t.d2);
    add_p3(q, q, b2, t.d2);
  }
  return t;
}

const Tables& tables() {
  // Initialised once, even if several threads make the first call; that call pays for an inversion
  // per table entry.
  static const Tables t = make_tables();
  return t;
}

// Returns 1 if b == c, else 0, without a branch: only x = 0 wraps to a value with the top bit set.
// The operands are small, so x stays far below 2^31.
unsigned ct_equal(int b, int c) {
  uint32_t x = (uint32_t)(b ^ c);
  return (x - 1) >> 31;
}

// Sets t to b * 256^pos * B for b in [-8, 8]. All eight entries are read whatever b is, and b = 0
// matches none, leaving the identity.
void select_fixed(ge_precomp& t, int pos, int8_t b) {
  const Tables& tb = tables();
  const unsigned bneg = (unsigned)((uint32_t)(int32_t)b >> 31);
  // Absolute value without a branch: b = -3 gives -3 - (-3 * 2) = 3.
  const int babs = b - (((-(int)bneg) & b) * 2);
  precomp_0(t);
  for (int j = 0; j < 8; j++) precomp_cmov(t, tb.fixed[pos][j], ct_equal(babs, j + 1));
  ge_precomp minus;
  minus.yplusx = t.yminusx;
  minus.yminusx = t.yplusx;
  fe_neg(minus.xy2d, t.xy2d);
  precomp_cmov(t, minus, bneg);
}

// Signed sliding-window digits: each non-zero r[i] is odd with |r[i]| <= maxdigit.
void slide(int8_t r[256], const uint8_t a[32], int maxdigit, int maxshift) {
  for (int i = 0; i < 256; i++) r[i] = 1 & (a[i >> 3] >> (i & 7));
  // Each set bit absorbs later ones while the digit stays in range. With maxdigit 15, 31 grows to
  // 15 at r[0]; adding 16 is too much, so it becomes -1 with a carry that ends in r[5], giving 32
  // - 1.
  for (int i = 0; i < 256; i++) {
    if (!r[i]) continue;
    for (int b = 1; b <= maxshift && i + b < 256; b++) {
      if (!r[i + b]) continue;
      const int step = r[i + b] << b;
      if (r[i] + step <= maxdigit) {
        r[i] = (int8_t)(r[i] + step);
        r[i + b] = 0;
      } else if (r[i] - step >= -maxdigit) {
        r[i] = (int8_t)(r[i] - step);
        // The digit took -step instead of +step, so one more unit is added at i + b and ripples
        // upwards. Scalars below 2^253 leave room for it.
        for (int k = i + b; k < 256; k++) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

void p2_tobytes(uint8_t s[32], const fe& X, const fe& Y, const fe& Z) {
  fe recip, x, y;
  fe_invert(recip, Z);
  fe_mul(x, X, recip);
  fe_mul(y, Y, recip);
  fe_tobytes(s, y);
  s[31] ^= (uint8_t)(fe_isnegative(x) << 7);
}

}  // namespace

bool ge_frombytes(ge_p3& h, const uint8_t s[32]) {
  const Tables& t = tables();
  return decode(h, s, t.d, t.sqrtm1);
}

void ge_tobytes(uint8_t s[32], const ge_p3& h) { p2_tobytes(s, h.X, h.Y, h.Z); }

void ge_neg(ge_p3& h, const ge_p3& p) {
  fe_neg(h.X, p.X);
  h.Y = p.Y;
  h.Z = p.Z;
  fe_neg(h.T, p.T);
}

ge_p3 ge_base() { return tables().base; }

void ge_scalarmult_base(ge_p3& h, const uint8_t a[32]) {
  int8_t e[64];
  for (int i = 0; i < 32; i++) {
    e[2 * i] = a[i] & 15;
    e[2 * i + 1] = (a[i] >> 4) & 15;
  }
  // Recode to digits in [-8, 8].
  int8_t carry = 0;
  // A digit of 8 or more becomes negative and carries: 9 turns into -7 plus 1 in the next. The
  // last digit is not recoded, so a[31] <= 127 is what keeps it at 8 or less.
  for (int i = 0; i < 63; i++) {
    e[i] = (int8_t)(e[i] + carry);
    carry = (int8_t)((e[i] + 8) >> 4);
    e[i] = (int8_t)(e[i] - carry * 16);
  }
  e[63] = (int8_t)(e[63] + carry);

  ge_p1p1 r;
  ge_p2 s;
  ge_precomp t;
  p3_0(h);
  // Odd digits go first and are then multiplied by 16, so the table needs only powers of 256. For
  // a = 0x35: 3B, then 48B, then 48B + 5B = 53B.
  for (int i = 1; i < 64; i += 2) {
    select_fixed(t, i / 2, e[i]);
    ge_madd(r, h, t);
    p1p1_to_p3(h, r);
  }
  p3_dbl(r, h);
  p1p1_to_p2(s, r);
  p2_dbl(r, s);
  p1p1_to_p2(s, r);
  p2_dbl(r, s);
  p1p1_to_p2(s, r);
  p2_dbl(r, s);
  // The last of the four doublings converts to ge_p3 because ge_madd reads T.
  p1p1_to_p3(h, r);
  for (int i = 0; i < 64; i += 2) {
    select_fixed(t, i / 2, e[i]);
    ge_madd(r, h, t);
    p1p1_to_p3(h, r);
  }
}

void ge_double_scalarmult_vartime_tobytes(uint8_t out[32], const uint8_t a[32], const ge_p3& A,
                                          const uint8_t b[32]) {
  const Tables& tb = tables();
  int8_t aslide[256], bslide[256];
  slide(aslide, a, 15, 6);
  slide(bslide, b, 127, 8);

  ge_cached Ai[8];  // A, 3A, ..., 15A
  ge_p1p1 t;
  ge_p3 u, A2;
  p3_to_cached(Ai[0], A, tb.d2);
  p3_dbl(t, A);
  p1p1_to_p3(A2, t);
  for (int i = 1; i < 8; i++) {
    ge_add(t, A2, Ai[i - 1]);
    p1p1_to_p3(u, t);
    p3_to_cached(Ai[i], u, tb.d2);
  }

  ge_p2 r;
  fe_0(r.X);
  fe_1(r.Y);
  fe_1(r.Z);
  int i = 255;
  while (i >= 0 && !aslide[i] && !bslide[i]) i--;
  // One doubling per bit is shared by both scalars. If both are zero, i is already -1 and the
  // identity is encoded.
  for (; i >= 0; i--) {
    p2_dbl(t, r);
    if (aslide[i] > 0) {
      p1p1_to_p3(u, t);
      // Digits are odd, so halving gives the table index: 7 / 2 = 3 selects 7A.
      ge_add(t, u, Ai[aslide[i] / 2]);
    } else if (aslide[i] < 0) {
      p1p1_to_p3(u, t);
      ge_sub(t, u, Ai[(-aslide[i]) / 2]);
    }
    if (bslide[i] > 0) {
      p1p1_to_p3(u, t);
      ge_madd(t, u, tb.odd[bslide[i] / 2]);
    } else if (bslide[i] < 0) {
      p1p1_to_p3(u, t);
      ge_msub(t, u, tb.odd[(-bslide[i]) / 2]);
    }
    p1p1_to_p2(r, t);
  }
  p2_tobytes(out, r.X, r.Y, r.Z);
}

}  // namespace quor_ed25519
