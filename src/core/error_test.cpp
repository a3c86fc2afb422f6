/*
 * Tests of the error type. Wrapping a failure puts each context in front of its message with ": "
 * and keeps its errno and its kind. A success, or an empty context, passes through unchanged. A
 * kind matches only when it was set, never from the message text.
 */
#include "core/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace trelvik {
namespace {

constexpr ErrorKind kRefused{"refused"};
constexpr ErrorKind kOther{"other"};

Result<int> failing() { return Fail(Error::FromErrno("reading 'x'", ENOENT)); }

Result<int> passing() { return 7; }

// loading passes on the value of a success (7 from passing) and the wrapped error of a failure.
Result<int> loading(Result<int> (*read)()) { return TRY(read() | Wrap("loading the record")); }

TEST(ErrorTest, WrapPutsContextInFrontAndKeepsCodeAndKind) {
  Result<int> failed = loading(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "loading the record: reading 'x': No such file or directory");
  EXPECT_TRUE(failed.error().NotFound());

  const Error kinded = Error(kRefused, "no").Wrapped("asking").Wrapped("starting");
  EXPECT_EQ(kinded.message, "starting: asking: no");
  EXPECT_TRUE(kinded.Is(kRefused));
  EXPECT_FALSE(kinded.Is(kOther));
}

TEST(ErrorTest, WrapLeavesSuccessAndEmptyContextAlone) {
  EXPECT_EQ(loading(passing), 7);
  EXPECT_EQ(Error("bare").Wrapped("").message, "bare");
}

TEST(ErrorTest, KindIsNeverReadFromText) {
  // Same text, no kind: a caller must not mistake it for the kinded failure.
  EXPECT_FALSE(Error("no").Is(kRefused));
  EXPECT_FALSE(Error(std::string(kRefused.name)).Is(kRefused));
}

}  // namespace
}  // namespace trelvik
