/*
 * Saves a variable's value before changing it, so that nested scopes unwind to the original value.
 */
#include "testsupport/scoped_env.h"

#include <utility>

namespace pellix::testsupport {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(GetEnv(name_)) {
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

}  // namespace pellix::testsupport
