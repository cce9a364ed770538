/*
 * Pins the codes, messages and JSON that clients receive for failed file operations. The errors
 * are built by hand from errno values and plain texts, so no file is touched and no test depends
 * on another. Wrap and Classify are checked through the public header, while ClassifyCode,
 * OperationLabel and BuildMessage are called directly through the internal one. The expected
 * strings are written out in full, so a change of wording in the code must be made here too.
 */
#include "server/internal/apperr/apperr.h"

#include <errno.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/base/errors.h"
#include "lib/base/json.h"
#include "server/internal/apperr/internal.h"

namespace velnor::apperr {
namespace {

using base::Errorf;
using base::NewError;
using base::PathErr;

// The path passed to Wrap has spaces around it, and both the stored path and the message must show
// it trimmed.
TEST(WrapTest, NotFoundErrorGetsCodeMessageAndPlatformTextAsDetail) {
  base::Error cause = PathErr("open", "/work/app/a.txt", ENOENT);
  base::Error wrapped = Wrap("read", " /work/app/a.txt ", cause);
  auto e = base::AsShared<Error>(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "file_not_found");
  EXPECT_EQ(e->op, "read");
  EXPECT_EQ(e->path, "/work/app/a.txt");
  EXPECT_EQ(e->message, "路径不存在，无法读取：/work/app/a.txt");
  // The detail repeats the operation and path because it is the whole text of the cause, not just
  // the errno part.
  EXPECT_EQ(e->detail, "open /work/app/a.txt: no such file or directory");
  EXPECT_FALSE(e->temporary);
  EXPECT_EQ(wrapped.Message(), e->message);
  // The cause stays reachable: the wrapped error still tests as does-not-exist.
  EXPECT_TRUE(base::IsNotExist(wrapped));
  // Unwrapping must give back the very error passed in, not a copy of its text.
  EXPECT_EQ(wrapped.Unwrap(), cause);
}

// "read_dir" is not among the known operations, so it stands in the message as it is.
TEST(WrapTest, UnrecognisedErrorIsGeneralIOErrorLabelledWithTheOperationItself) {
  base::Error wrapped = Wrap("read_dir", "", NewError("disk on fire"));
  auto e = base::AsShared<Error>(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "file_io_error");
  EXPECT_EQ(e->message, "文件操作失败，无法read_dir：目标路径");
  EXPECT_EQ(e->op, "read_dir");
  // The placeholder "目标路径" belongs to the message only; the stored path stays empty, which also
  // keeps it out of the JSON.
  EXPECT_EQ(e->path, "");
  EXPECT_EQ(e->detail, "disk on fire");
}

// Lower-casing serves only to find the label: " Write " is looked up as "write" and gives "写入",
// while the stored operation keeps its capital.
TEST(WrapTest, OperationKeepsItsCapitalsButIsLabelledCaseInsensitively) {
  base::Error wrapped = Wrap("  Write ", "\t/tmp/x  ", base::Errno(EACCES));
  auto e = base::AsShared<Error>(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->op, "Write");
  EXPECT_EQ(e->path, "/tmp/x");
  EXPECT_EQ(e->code, "file_permission_denied");
  EXPECT_EQ(e->message, "没有权限写入：/tmp/x");
}

// This lets callers pass every result through Wrap without testing for failure first.
TEST(WrapTest, AbsentStaysAbsent) { EXPECT_FALSE(Wrap("read", "/x", base::Error())); }

// Covers an Error at the top of the chain and one below another layer. In both cases the second
// operation and path are discarded.
TEST(WrapTest, NeverWrapsTwice) {
  base::Error inner = Wrap("read", "/inner", base::Errno(ENOENT));
  base::Error outer = Errorf("load settings: %w", inner);
  // The outer error comes back whole, so its "load settings" prefix is not lost.
  EXPECT_EQ(Wrap("write", "/outer", outer), outer);
  EXPECT_EQ(Wrap("write", "/outer", inner), inner);
  auto e = Classify(Wrap("write", "/outer", outer));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->op, "read");
  EXPECT_EQ(e->path, "/inner");
}

// The cause knows its operation and path, but Classify does not extract them: they show up only
// inside the detail.
TEST(ClassifyTest, PlainPermissionErrorGetsGenericMessageAndNoOperation) {
  auto e = Classify(PathErr("open", "/root/secret", EACCES));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "file_permission_denied");
  EXPECT_EQ(e->message, "没有权限访问：目标路径");
  EXPECT_EQ(e->op, "");
  EXPECT_EQ(e->path, "");
  EXPECT_EQ(e->detail, "open /root/secret: permission denied");
}

// Null stands for two cases here, an error of no known kind and no error at all.
TEST(ClassifyTest, FindsNothingForUnrecognisedErrors) {
  EXPECT_EQ(Classify(NewError("connection reset by peer")), nullptr);
  EXPECT_EQ(Classify(base::Error()), nullptr);
}

TEST(ClassifyTest, ReturnsTheOutermostErrorOfTheChain) {
  base::Error inner = Wrap("read", "/a", base::Errno(ENOENT));
  auto inner_e = base::AsShared<Error>(inner);
  auto e = Classify(Errorf("outer: %w", inner));
  // Compares pointers, so it shows that the existing Error is handed out rather than a new one
  // with equal fields.
  EXPECT_EQ(e, inner_e);
}

TEST(ClassifyTest, NeverInventsTheIOErrorCode) {
  // Only Wrap falls back to the general code.
  EXPECT_EQ(Classify(NewError("something odd")), nullptr);
  // Here Classify does return the general code, because it finds the Error that Wrap has already
  // made.
  auto wrapped = Classify(Wrap("copy", "/x", NewError("something odd")));
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->code, "file_io_error");
  EXPECT_EQ(wrapped->message, "文件操作失败，无法写入：/x");
}

struct CodeCase {
  // Printed when a row fails, since the loop would otherwise not tell which one it was.
  const char* name;
  base::Error err;
  const char* code;
};

// The errno rows are settled by kind and the plain-text rows by the tables of phrases. The last
// three rows set a kind against a contradicting text, and the kind must win. ENOTEMPTY counts as
// already existing, so renaming onto a directory that is not empty gets that code.
TEST(ClassifyCodeTest, KindsFirstThenTexts) {
  const CodeCase cases[] = {
      {"absent", base::Error(), ""},
      {"eacces", base::Errno(EACCES), "file_permission_denied"},
      {"eperm", PathErr("chmod", "/x", EPERM), "file_permission_denied"},
      {"enoent", PathErr("open", "/x", ENOENT), "file_not_found"},
      {"eexist", PathErr("mkdir", "/x", EEXIST), "file_already_exists"},
      {"enotempty", base::LinkErr("rename", "/a", "/b", ENOTEMPTY), "file_already_exists"},
      {"einval", PathErr("open", "/x", EINVAL), "file_invalid_path"},
      {"sentinel not exist", Errorf("x: %w", base::kErrNotExist), "file_not_found"},
      {"text access denied", NewError("CreateFile C:\\x: Access is denied."),
       "file_permission_denied"},
      {"text unauthorized", NewError("UnauthorizedAccess to x"), "file_permission_denied"},
      {"text eperm", NewError("  EPERM: nope  "), "file_permission_denied"},
      {"text path not found", NewError("The system cannot find the path specified."),
       "file_not_found"},
      {"text file not found", NewError("File Not Found"), "file_not_found"},
      {"text no such", NewError("stat x: No such file or directory"), "file_not_found"},
      {"text unrelated", NewError("broken pipe"), ""},
      // Kinds win over texts, and permission over the other kinds.
      {"permission kind with not-found text",
       Errorf("no such file or directory: %w", base::Errno(EACCES)), "file_permission_denied"},
      {"not-found kind with permission text", Errorf("permission denied: %w", base::Errno(ENOENT)),
       "file_not_found"},
      {"exists kind with permission text", Errorf("access is denied: %w", base::Errno(EEXIST)),
       "file_already_exists"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ClassifyCode(c.err), c.code) << c.name;
  }
}

TEST(IsPermissionTest, FollowsTheClassification) {
  EXPECT_TRUE(apperr::IsPermission(Errorf("walk: %w", base::Errno(EACCES))));
  EXPECT_TRUE(apperr::IsPermission(NewError("Access is denied")));
  // The wrapper's own message is Chinese and matches none of the phrases, so this holds only
  // because the EPERM cause can still be reached through it.
  EXPECT_TRUE(apperr::IsPermission(Wrap("list", "/x", base::Errno(EPERM))));
  EXPECT_FALSE(apperr::IsPermission(base::Errno(ENOENT)));
  EXPECT_FALSE(apperr::IsPermission(base::Error()));
}

// Besides each known operation, the rows cover capitals, surrounding spaces, a blank operation and
// two unknown ones, which are returned trimmed but otherwise unchanged.
TEST(OperationLabelTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"read", "读取"},         {"stat", "读取"},   {"walk", "读取"},     {"list", "读取"},
      {"OPEN", "读取"},         {"copy", "写入"},   {"mkdir", "写入"},    {"write", "写入"},
      {"create", "写入"},       {"remove", "写入"}, {" Rename ", "写入"}, {"start", "执行"},
      {"execute", "执行"},      {"", "访问"},       {"   ", "访问"},      {" Upload ", "Upload"},
      {"read_dir", "read_dir"},
  };
  for (const auto& [op, label] : cases) {
    EXPECT_EQ(internal::OperationLabel(op), label) << "op=" << op;
  }
}

TEST(BuildMessageTest, TemplatesPerCode) {
  EXPECT_EQ(internal::BuildMessage("file_not_found", "stat", "/a"), "路径不存在，无法读取：/a");
  EXPECT_EQ(internal::BuildMessage("file_invalid_path", "open", "/a"), "路径无效，无法读取：/a");
  // The path is trimmed by BuildMessage itself, so direct callers need not do it.
  EXPECT_EQ(internal::BuildMessage("file_already_exists", "mkdir", " /a "),
            "路径已存在，无法写入：/a");
  EXPECT_EQ(internal::BuildMessage("file_permission_denied", "start", "/a"), "没有权限执行：/a");
  EXPECT_EQ(internal::BuildMessage("file_io_error", "walk", ""),
            "文件操作失败，无法读取：目标路径");
  // Takes all three fallbacks at once: an unknown code gets the general head, an unknown operation
  // names itself and a blank path becomes the placeholder.
  EXPECT_EQ(internal::BuildMessage("other_code", "x", "  "), "文件操作失败，无法x：目标路径");
}

// Compares the written text rather than parsed values, so the order of the keys is checked as
// well.
TEST(ToJsonTest, KeysInOrderWithEmptyOnesLeftOut) {
  auto full = base::AsShared<Error>(Wrap("read", "/a", base::Errno(ENOENT)));
  ASSERT_NE(full, nullptr);
  // The cause is a bare errno, so the detail is only the platform's text, without the operation
  // and path that a path error would add.
  EXPECT_EQ(base::json::Write(ToJson(*full)),
            R"({"code":"file_not_found","operation":"read","path":"/a",)"
            R"("message":"路径不存在，无法读取：/a","detail":"no such file or directory"})");
  Error bare;
  bare.code = "file_io_error";
  bare.message = "m";
  EXPECT_EQ(base::json::Write(ToJson(bare)), R"({"code":"file_io_error","message":"m"})");
  // Set by hand, because neither Wrap nor Classify ever sets this flag.
  bare.temporary = true;
  EXPECT_EQ(base::json::Write(ToJson(bare)),
            R"({"code":"file_io_error","message":"m","temporary":true})");
}

}  // namespace
}  // namespace velnor::apperr
