/*
 * Turns raw file errors into classified ones with a code and a Chinese message, and describes
 * their JSON form. Wrap and Classify both look first for an Error already in the chain, then take
 * a code from ClassifyCode and a text from BuildMessage. They part where no code is found: Wrap
 * falls back to the general I/O code, Classify returns null. Apart from constant tables there is
 * no shared state, so calls may come in any order.
 */
#include "server/internal/apperr/apperr.h"

#include <boost/json.hpp>

#include <array>

#include "lib/base/json_mapping.h"
#include "lib/base/strings.h"
#include "server/internal/apperr/internal.h"

namespace velnor::apperr {

namespace internal {

namespace {

// Entries must be in lower case, because ClassifyCode lowers the error text before searching it.
constexpr std::array<std::string_view, 6> kPermissionTexts = {"access is denied",
                                                              "permission denied",
                                                              "operation not permitted",
                                                              "unauthorizedaccess",
                                                              "eacces",
                                                              "eperm"};
constexpr std::array<std::string_view, 4> kNotFoundTexts = {"cannot find the path specified",
                                                            "no such file or directory",
                                                            "file not found", "path not found"};

template <size_t N>
bool ContainsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Gives an empty string both for an absent error and for an unrecognised one; callers that care
// must test for absence first.
std::string ClassifyCode(const base::Error& err) {
  if (!err) return "";
  // Kinds come before texts, and permission before the rest: an error of the permission kind
  // whose text also says "no such file" is still a permission failure.
  if (base::IsPermission(err)) return std::string(kCodePermissionDenied);
  if (base::IsNotExist(err)) return std::string(kCodeNotFound);
  if (base::IsExist(err)) return std::string(kCodeAlreadyExists);
  if (base::Is(err, base::kErrInvalid)) return std::string(kCodeInvalidPath);
  // Reached only by errors of none of the kinds above. "Access is denied." is lowered and then
  // matches "access is denied" in the permission table, which is searched before the not-found
  // one.
  std::string text = base::ToLower(base::TrimSpace(err.Message()));
  if (ContainsAny(text, kPermissionTexts)) return std::string(kCodePermissionDenied);
  if (ContainsAny(text, kNotFoundTexts)) return std::string(kCodeNotFound);
  return "";
}

std::string OperationLabel(std::string_view op) {
  std::string_view trimmed = base::TrimSpace(op);
  std::string key = base::ToLower(trimmed);
  if (key == "read" || key == "stat" || key == "walk" || key == "list" || key == "open") {
    return "读取";
  }
  if (key == "copy" || key == "mkdir" || key == "write" || key == "create" || key == "remove" ||
      key == "rename") {
    return "写入";
  }
  if (key == "start" || key == "execute") return "执行";
  if (key.empty()) return "访问";
  // An unknown operation labels itself in the caller's letter case: " Upload " gives "Upload".
  return std::string(trimmed);
}

std::string BuildMessage(std::string_view code, std::string_view op, std::string_view path) {
  std::string label = OperationLabel(op);
  std::string shown(base::TrimSpace(path));
  if (shown.empty()) shown = "目标路径";
  std::string_view head;
  if (code == kCodeNotFound) {
    head = "路径不存在，无法";
  } else if (code == kCodeInvalidPath) {
    head = "路径无效，无法";
  } else if (code == kCodeAlreadyExists) {
    head = "路径已存在，无法";
  } else if (code == kCodePermissionDenied) {
    // This head alone lacks "无法", since the label follows it directly: "没有权限" and "写入" make
    // "没有权限写入".
    head = "没有权限";
  } else {
    // Takes the general I/O code and any code not listed above.
    head = "文件操作失败，无法";
  }
  std::string out(head);
  out += label;
  out += "：";
  out += shown;
  return out;
}

}  // namespace internal

std::vector<base::Error> Error::Causes() const {
  // An absent cause gives an empty list rather than a list holding an absent error.
  if (!err) return {};
  return {err};
}

// The order of the calls is the order of the keys in the output. Code and message are written even
// when empty.
template <class V>
void Describe(V& v, Error& r) {
  v.Field("code", r.code);
  v.OmitEmpty("operation", r.op);
  v.OmitEmpty("path", r.path);
  v.Field("message", r.message);
  v.OmitEmpty("detail", r.detail);
  v.OmitEmpty("temporary", r.temporary);
}

VELNOR_JSON_WRITER(Error);

base::Error Wrap(std::string_view op, std::string_view path, const base::Error& err) {
  if (!err) return base::Error();
  // Returns err itself, including any text added around the inner Error.
  if (base::As<Error>(err) != nullptr) return err;
  std::string code = internal::ClassifyCode(err);
  if (code.empty()) code = std::string(kCodeIOError);
  auto e = std::make_shared<Error>();
  // The message must be built before the next line moves the code away.
  e->message = internal::BuildMessage(code, op, path);
  e->code = std::move(code);
  e->op = std::string(base::TrimSpace(op));
  e->path = std::string(base::TrimSpace(path));
  e->detail = std::string(base::TrimSpace(err.Message()));
  e->err = err;
  return base::Error(std::move(e));
}

std::shared_ptr<const Error> Classify(const base::Error& err) {
  if (!err) return nullptr;
  if (auto found = base::AsShared<Error>(err)) return found;
  std::string code = internal::ClassifyCode(err);
  if (code.empty()) return nullptr;
  auto e = std::make_shared<Error>();
  // No operation or path is known here, so the message uses the generic words, as in
  // "没有权限访问：目标路径".
  e->message = internal::BuildMessage(code, "", "");
  e->code = std::move(code);
  e->detail = std::string(base::TrimSpace(err.Message()));
  e->err = err;
  return e;
}

bool IsPermission(const base::Error& err) {
  return internal::ClassifyCode(err) == kCodePermissionDenied;
}

}  // namespace velnor::apperr
