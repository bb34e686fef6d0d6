// The rings grown while what they hold wraps: around the ring's own slots
// and past 2^32 in its numbers.
#include "quor-core/utp/ring.h"

#include <gtest/gtest.h>

#include "quor-core/base/platform.h"

namespace {

// As 7 is odd, two numbers less than 256 apart give different bytes at the same offset, so a
// payload copied from a wrong slot shows.
uint8_t byte_of(uint32_t seq, uint32_t i) { return static_cast<uint8_t>(seq * 7 + i * 13); }
// From 1 to QUOR_STREAM_PAYLOAD: never empty, and never more than a slot holds.
uint16_t len_of(uint32_t seq) { return static_cast<uint16_t>(1 + seq % QUOR_STREAM_PAYLOAD); }

struct GrowCase {
  const char* what;
  uint32_t first;  // the oldest number held
  uint32_t count;  // held from first on (at most QUOR_STREAM_RING_FIRST)
  // Counted from first, and free to exceed count. Doubling from 128 covers it: 129 and 200 both
  // end at 256.
  uint32_t need;
  uint32_t cap;    // expected after growing
};

// In the first case 1064 sits in slot 40 of 128, so 88 packets fill slots 40 to 127 and 32 wrap to
// slots 0 to 31. At 256 slots the first 88 stay and the wrapped ones move to 128 to 159. In the
// second the numbers before the wrap move to the ring's last 64 slots, and those from 0 on stay.
const GrowCase kGrowCases[] = {
    {"doubling, held part across the ring's end", 1000 + 64, 120, 129, 256},
    {"to the bound at once, numbers across 2^32", 0xFFFFFFC0u, 120, 3000, QUOR_STREAM_WINDOW},
    {"a full ring, numbers across 2^32", 0xFFFFFF90u, 128, 200, 256},
    {"within the room: nothing moves", 0xFFFFFFF0u, 100, 128, QUOR_STREAM_RING_FIRST},
};

TEST(StreamRing, SendRingGrowsKeepingEveryPacketAtItsNumber) {
  quor_platform_install_host_hooks();
  for (const GrowCase& c : kGrowCases) {
    quor_stream_out_ring r{};
    ASSERT_TRUE(quor_stream_out_ring_init(&r)) << c.what;
    // This can wrap below first: 0xFFFFFFC0 + 120 is 56. The loops therefore stop on equality, not
    // on less-than.
    const uint32_t end = c.first + c.count;
    for (uint32_t seq = c.first; seq != end; seq++) {
      quor_stream_out_packet& p = quor_stream_out_slot(&r, seq);
      // Ring init does not clear these records, so each starts from zeroes here.
      p = quor_stream_out_packet{};
      p.type = QUOR_STREAM_DATA;
      p.len = len_of(seq);
      p.order = seq;
      for (uint32_t i = 0; i < p.len; i++) quor_stream_out_payload(&r, seq)[i] = byte_of(seq, i);
    }
    ASSERT_TRUE(quor_stream_out_ring_grow(&r, c.first, end, c.need)) << c.what;
    EXPECT_EQ(r.cap, c.cap) << c.what;
    for (uint32_t seq = c.first; seq != end; seq++) {
      const quor_stream_out_packet& p = quor_stream_out_slot(&r, seq);
      ASSERT_EQ(p.order, seq) << c.what;
      ASSERT_EQ(p.len, len_of(seq)) << c.what;
      const uint8_t* bytes = quor_stream_out_payload(&r, seq);
      for (uint32_t i = 0; i < p.len; i++) ASSERT_EQ(bytes[i], byte_of(seq, i)) << c.what << ", packet " << seq;
    }
    quor_stream_out_ring_free(&r);
  }
}

TEST(StreamRing, ReceiveRingGrowsKeepingWhatIsPresentAndNoMore) {
  quor_platform_install_host_hooks();
  for (const GrowCase& c : kGrowCases) {
    quor_stream_in_ring r{};
    ASSERT_TRUE(quor_stream_in_ring_init(&r)) << c.what;
    // Every third number is present: holes on both sides of the ring's end.
    const uint32_t end = c.first + c.count;
    for (uint32_t seq = c.first; seq != end; seq++) {
      if ((seq - c.first) % 3) continue;
      quor_stream_in_set_present(&r, seq, 1);
      quor_stream_in_packet& p = quor_stream_in_slot(&r, seq);
      p.type = QUOR_STREAM_DATA;
      p.len = len_of(seq);
      for (uint32_t i = 0; i < p.len; i++) p.data[i] = byte_of(seq, i);
    }
    ASSERT_TRUE(quor_stream_in_ring_grow(&r, c.first, c.need)) << c.what;
    EXPECT_EQ(r.cap, c.cap) << c.what;
    // The scan covers the whole grown ring to catch flags left in old slots. In the first case
    // 1154 moves from slot 2 to 130; a flag left in slot 2 would make 1282 look present.
    for (uint32_t seq = c.first; seq != c.first + r.cap; seq++) {
      // The unsigned distance holds across the wrap: number 2 lies 66 past 0xFFFFFFC0, so it is
      // held.
      bool held = seq - c.first < c.count && (seq - c.first) % 3 == 0;
      ASSERT_EQ(quor_stream_in_present(&r, c.first, seq), held) << c.what << ", packet " << seq;
      if (!held) continue;
      quor_stream_in_packet& p = quor_stream_in_slot(&r, seq);
      ASSERT_EQ(p.len, len_of(seq)) << c.what;
      for (uint32_t i = 0; i < p.len; i++) ASSERT_EQ(p.data[i], byte_of(seq, i)) << c.what << ", packet " << seq;
    }
    // Past the ring a number is never present, whatever its slot holds.
    EXPECT_FALSE(quor_stream_in_present(&r, c.first, c.first + r.cap)) << c.what;
    quor_stream_in_ring_free(&r);
  }
}

TEST(StreamRing, GrowingPastTheBoundIsRefusedAndKeepsTheRing) {
  quor_platform_install_host_hooks();
  quor_stream_out_ring out{};
  quor_stream_in_ring in{};
  ASSERT_TRUE(quor_stream_out_ring_init(&out));
  ASSERT_TRUE(quor_stream_in_ring_init(&in));
  // With first equal to end there is nothing to move; only the size changes.
  ASSERT_TRUE(quor_stream_out_ring_grow(&out, 0, 0, QUOR_STREAM_WINDOW));
  EXPECT_FALSE(quor_stream_out_ring_grow(&out, 0, 0, QUOR_STREAM_WINDOW + 1));
  EXPECT_EQ(out.cap, QUOR_STREAM_WINDOW);
  // This ring is still at its first size: doubling stops at the bound, one short of need, and the
  // refusal comes before flags or cap change.
  EXPECT_FALSE(quor_stream_in_ring_grow(&in, 0, QUOR_STREAM_WINDOW + 1));
  EXPECT_EQ(in.cap, QUOR_STREAM_RING_FIRST);
  quor_stream_out_ring_free(&out);
  quor_stream_in_ring_free(&in);
}

}  // namespace
