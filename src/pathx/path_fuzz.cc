// Fuzzes the path form, the key and the name checks: no crash, no sanitizer
// report, and the properties the engine relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "pathx/names.h"
#include "pathx/path.h"

namespace {

using namespace pellix;
using namespace pellix::pathx;

// Aborts so that the fuzzer records a broken property as a crash; unlike assert, it still works
// when NDEBUG is defined.
void check(bool cond) {
  if (!cond) std::abort();
}

// Checks the form path.h promises for a Path. The empty Path is valid and has to return early,
// since front() and back() need a character.
void checkPath(const Path& p) {
  if (p.empty()) return;
  check(p.front() != '/' && p.back() != '/');
  check(p.find('\\') == std::string::npos);
  size_t start = 0;
  while (true) {
    size_t end = p.find('/', start);
    std::string_view comp = std::string_view(p).substr(start, end == std::string::npos ? end : end - start);
    check(!comp.empty() && comp != "." && comp != "..");
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// A reason must be present exactly when the name is refused, and must not end in a full stop
// because callers add their own.
void checkReason(const NameCheck& c) {
  check(c.ok == c.reason.empty());
  if (!c.ok) check(c.reason.back() != '.');
}

}  // namespace

// The first byte steers the run and the rest is the text under test. Bit 0 sets a size limit, bits
// 1 and 2 pick the size, and bit 3 makes the item a folder: 5 means a file of 1001 bytes against a
// limit of 1000.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string s(reinterpret_cast<const char*>(data + 1), size - 1);

  // Clean gives a well-formed Path that cleans to itself.
  if (std::optional<Path> p = Clean(s)) {
    checkPath(*p);
    std::optional<Path> again = Clean(*p);
    check(again && *again == *p);
    check(Depth(*p) == Depth(Fold(*p)));
    if (!p->empty()) {
      check(Join(Parent(*p), Base(*p)) == *p);
      check(Rebase(*p, "", "x") == "x/" + *p);
    }
  }

  // The key does not depend on the normalization form it was given in, and
  // keeps the component structure.
  std::string key = Fold(s);
  check(Fold(NFC(s)) == key);
  check(Depth(key) == Depth(s));
  check(NFC(NFC(s)) == NFC(s));
  if (ValidUTF8(s)) check(ValidUTF8(key) && ValidUTF8(NFC(s)));

  for (OS os : {OS::kLinux, OS::kWindows, OS::kMacOS}) {
    NameCheck c = ValidForOS(s, os);
    checkReason(c);
    if (c.ok) {
      check(!s.empty() && s.find('/') == std::string::npos && ValidUTF8(s));
      check(detail::hasDeceptiveRune(s) == 0);
      check(s.size() <= 255);
    }
  }

  ServerRules rules = DefaultServerRules();
  if (flags & 1) rules.MaxFileSize = 1000;
  const int64_t sizes[] = {0, 1000, 1001, -1};
  NameCheck c = rules.AcceptableByServer(s, sizes[(flags >> 1) & 3], (flags & 8) != 0);
  checkReason(c);
  if (c.ok) check(!s.empty() && s.size() <= 250 && s.find_first_of("/\\") == std::string::npos);

  (void)IsIgnored(s);
  std::string host = SanitizeComputerName(s);
  check(host.size() <= 40 && ValidUTF8(host));
  std::string conflict = ConflictName(s, s.substr(0, 20), "2024-05-01");
  std::string dedup = DedupName(s, flags);
  // The extension belongs to the suffix, which is never shortened, so a very long one could exceed
  // the limit by itself.
  if (ValidUTF8(s) && s.size() < 200) {
    check(ValidUTF8(conflict) && conflict.size() <= kMaxNameBytes);
    check(ValidUTF8(dedup) && dedup.size() <= kMaxNameBytes);
  }
  std::string cut = TruncateName(s, std::string(flags, 's'));
  // A stem that fits comes back untouched, even if invalid; a shortened one must be valid UTF-8.
  check(cut == s || ValidUTF8(cut));
  return 0;
}
