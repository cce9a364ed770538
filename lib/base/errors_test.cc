/*
 * Checks how errors are built, wrapped, searched and passed on through Result. Chains are made
 * with Errorf, Join and PathErr, then searched with Is, As and ErrnoOf, which must find an error
 * below several wrappers. Small functions that fail on odd numbers drive the early-return macros
 * and the chaining helpers, with the number in the message showing which step failed.
 */
#include "lib/base/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velnor::base {
namespace {

const Error kSentinel = NewError("session not found");

TEST(ErrorsTest, AbsentError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(e.Unwrap());
  EXPECT_FALSE(Is(e, kSentinel));
  EXPECT_TRUE(Is(e, Error()));
}

TEST(ErrorsTest, SentinelsCompareByIdentity) {
  Error same_text = NewError("session not found");
  EXPECT_EQ(same_text.Message(), kSentinel.Message());
  // Equal text is not enough: each NewError call creates its own identity.
  EXPECT_FALSE(Is(same_text, kSentinel));
  EXPECT_TRUE(Is(kSentinel, kSentinel));
  Error copy = kSentinel;
  EXPECT_TRUE(copy == kSentinel);
}

TEST(ErrorsTest, ErrorfWrapsChain) {
  Error inner = Errorf("load %s: %w", "abc", kSentinel);
  Error outer = Errorf("fork claude session at message: %w", inner);
  // Each level's text already contains the one below it, so the outer message reads as the whole
  // chain.
  EXPECT_EQ(outer.Message(), "fork claude session at message: load abc: session not found");
  EXPECT_TRUE(Is(outer, kSentinel));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_TRUE(outer.Unwrap() == inner);
  // %v formats but does not wrap.
  Error flat = Errorf("flat: %v", kSentinel);
  EXPECT_EQ(flat.Message(), "flat: session not found");
  EXPECT_FALSE(Is(flat, kSentinel));
  // Two %w keep both causes.
  Error other = NewError("other");
  Error two = Errorf("%w; %w", kSentinel, other);
  EXPECT_TRUE(Is(two, kSentinel));
  EXPECT_TRUE(Is(two, other));
  // With two causes there is no single one to unwrap, so the result is absent although Is finds
  // both.
  EXPECT_FALSE(two.Unwrap());
}

TEST(ErrorsTest, Join) {
  EXPECT_FALSE(Join(Error(), Error()));
  Error a = NewError("a"), b = NewError("b");
  // The absent error in the middle is dropped before joining, so it leaves no empty line between
  // the texts.
  Error j = Join(a, Error(), b);
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
}

// An error type defined outside the library. It does not override Causes(), so it ends the chain
// it sits in.
class CodedError : public ErrorValue {
 public:
  explicit CodedError(std::string code) : code_(std::move(code)) {}
  std::string Text() const override { return "coded " + code_; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

TEST(ErrorsTest, AsFindsTypedErrorInChain) {
  Error coded(std::make_shared<CodedError>("x1"));
  // The coded error lies two wrappers down, so the search has to pass two values of another type
  // before the cast succeeds.
  Error wrapped = Errorf("outer: %w", Errorf("mid: %w", coded));
  const CodedError* found = As<CodedError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), "x1");
  EXPECT_EQ(As<CodedError>(NewError("plain")), nullptr);
  EXPECT_EQ(As<CodedError>(Error()), nullptr);
  EXPECT_NE(AsShared<CodedError>(wrapped), nullptr);
}

TEST(ErrorsTest, SystemErrors) {
  Error e = PathErr("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  // The walk goes from the wrapper to the path error to the errno error, and only the last matches
  // the sentinel, through ENOENT.
  EXPECT_TRUE(IsNotExist(Errorf("read config: %w", e)));
  EXPECT_FALSE(IsPermission(e));
  EXPECT_EQ(ErrnoOf(Errorf("w: %w", e)), ENOENT);
  EXPECT_TRUE(IsPermission(Errno(EACCES)));
  EXPECT_TRUE(IsPermission(Errno(EPERM)));
  EXPECT_TRUE(IsExist(Errno(ENOTEMPTY)));
  EXPECT_TRUE(Is(Errno(EINVAL), kErrInvalid));
  // The sentinel holds no errno and matches by identity alone.
  EXPECT_TRUE(IsNotExist(kErrNotExist));
  EXPECT_EQ(LinkErr("rename", "/a", "/b", EXDEV).Message(),
            "rename /a /b: invalid cross-device link");
  EXPECT_EQ(Errno(EACCES).Message(), "permission denied");
}

// A negative odd value fails too, since v % 2 is then -1 and still not zero.
Result<int> Half(int v) {
  if (v % 2) return Unexpected(Errorf("odd value %d", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  // The macro declares h in this scope and names its temporary after the line number, so two uses
  // in one function must stand on different lines.
  VELNOR_ASSIGN_OR_RETURN(int h, Half(v));
  VELNOR_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int v) {
  // The halved value is dropped; only the error carries over from Result<int> to Status.
  VELNOR_RETURN_IF_ERROR(Half(v));
  return {};
}

TEST(ErrorsTest, ResultHelpers) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3 and the second step fails on that 3, so the message names 3 and not the 6 passed
  // in.
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
  EXPECT_TRUE(CheckEven(4));
  EXPECT_FALSE(CheckEven(5));
  EXPECT_EQ(*AndThen(Half(8), [](int h) { return Half(h); }), 2);
  // Half(3) has already failed, so the lambda is not called and its error is passed on.
  EXPECT_FALSE(AndThen(Half(3), [](int h) { return Half(h); }));
  EXPECT_EQ(*Transform(Half(8), [](int h) { return std::to_string(h); }), "4");
  EXPECT_FALSE(ErrorOf(Half(2)));
  EXPECT_TRUE(ErrorOf(Half(1)));
}

}  // namespace
}  // namespace velnor::base
