/*
 * Saves a variable on construction and writes it back on destruction, both through Set.
 */
#include "testing/testutil/scoped_env.h"

#include <stdlib.h>

#include <utility>

namespace velnor::testutil {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before Set, which may invalidate getenv's pointer; an empty value is kept as set.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(old_); }

void ScopedEnv::Set(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace velnor::testutil
