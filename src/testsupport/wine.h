// Whether a test runs under Wine. Wine is a test layer, not Windows: where it
// behaves differently (case-only renames, long paths, certificate checks,
// WinHTTP cancellation) a test skips with the reason.
#ifndef PELLIX_TESTSUPPORT_WINE_H_
#define PELLIX_TESTSUPPORT_WINE_H_

namespace pellix::testsupport {

// True under Wine; false on Windows and on Linux.
bool OnWine();

}  // namespace pellix::testsupport

#endif  // PELLIX_TESTSUPPORT_WINE_H_
