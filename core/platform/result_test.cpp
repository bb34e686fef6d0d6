/*
 * Checks both outcomes of Result through two small functions, plus the case where value and error
 * share a type.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <string>

using platform::fail;
using platform::Result;

namespace {

Result<int, std::string> half(int n) {
  // A nonzero remainder also catches negative odd numbers, as -3 % 2 is -1.
  if (n % 2) return fail(std::string("odd: ") + std::to_string(n));
  return n / 2;
}

Result<void, std::string> check(bool good) {
  if (!good) return fail(std::string("bad"));
  return {};
}

}  // namespace

TEST(Result, CarriesValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "odd: 3");
}

TEST(Result, SameTypeForValueAndError) {
  Result<std::string, std::string> ok = std::string("v");
  // Only fail() separates this from the success above, since both hold a std::string.
  Result<std::string, std::string> bad = fail(std::string("e"));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "v");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "e");
}

TEST(Result, VoidSuccessAndFailure) {
  EXPECT_TRUE(check(true).ok());
  auto r = check(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "bad");
}
