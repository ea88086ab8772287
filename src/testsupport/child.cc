/*
 * Builds a child's environment and runs a child to its end, on top of the Child that each system
 * implements.
 */
#include "testsupport/child.h"

#include <algorithm>
#include <cctype>

namespace pellix::testsupport {
namespace detail {
namespace {

bool sameName(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return a == b;
  // The casts matter: tolower is undefined for negative char values other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& parent,
                                          const ChildOptions& options, bool ignore_case) {
  std::vector<std::string> out;
  for (const std::string& kv : parent) {
    // The search starts at 1, so "=C:=C:\x" gives the name "=C:"; an entry without a later '=' is
    // a name as a whole.
    std::string_view name = std::string_view(kv).substr(0, kv.find('=', 1));
    bool drop = options.drop_pellix && sameName(name.substr(0, 7), "PELLIX_", ignore_case);
    for (const std::string& u : options.unset) drop = drop || sameName(name, u, ignore_case);
    // An inherited entry that env names is dropped, so it cannot sit beside the pair appended
    // below. The filters see only inherited entries, so a PELLIX_ name in env survives
    // drop_pellix.
    for (const auto& [k, v] : options.env) drop = drop || sameName(name, k, ignore_case);
    if (!drop) out.push_back(kv);
  }
  for (const auto& [k, v] : options.env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace detail

ChildRun RunChild(const ChildOptions& options, std::chrono::milliseconds limit) {
  ChildRun r;
  ChildOptions o = options;
  o.output = ChildOptions::Output::kCapture;
  Result<std::unique_ptr<Child>> c = Child::Start(o);
  if (!c.ok()) {
    r.failure = c.error().Text();
    return r;
  }
  std::optional<int> code = (*c)->Wait(limit);
  if (!code) {
    (*c)->Kill();
    r.failure = "the child did not finish";
  } else if (*code == -1) {
    r.failure = "the child was killed";
  } else {
    r.exit_code = *code;
  }
  // The output is read only after Wait reported the end or Kill returned, and is kept for failed
  // runs too.
  r.out = (*c)->Out();
  r.err = (*c)->Err();
  return r;
}

}  // namespace pellix::testsupport
