// The program version, the build commit, and the two forms they are shown in:
// the version line of --version and the product token sent as User-Agent.
// Also the one place that fixes the service's public addresses.
#ifndef PELLIX_VERSION_VERSION_H_
#define PELLIX_VERSION_VERSION_H_

#include <string>

namespace pellix::version {

inline constexpr const char* kVersion = "1.0.1";

// The service's public base address. The name is reserved for examples, so
// no real service can be reached by accident with a default build.
inline constexpr const char* kDefaultServer = "https://files.pellix.example";
// The update manifest address: fixed, and not derived from --server.
inline constexpr const char* kDefaultUpdateURL = "https://files.pellix.example/desktop/latest.json";

// The build commit: ten lower-case hex digits, or empty when the build was
// not made from a git checkout.
std::string Commit();
// "windows" or "linux": the system the program was built for.
std::string System();
// "Windows" or "Linux": the system's name as a sign-in reports it.
std::string OSName();
// "amd64".
std::string Processor();
// The compiler's version text, e.g. "gcc 12.2.0 (mingw-w64)".
std::string Toolchain();

// "pellix-files 1.0.1 (df6d338e43) windows/amd64 gcc 12.2.0 (mingw-w64)";
// without a commit the parenthesised part and its blank are left out.
std::string Full();
// Full() built from explicit parts (for tests).
std::string FullWith(const std::string& commit, const std::string& system,
                     const std::string& processor, const std::string& toolchain);

// "PellixFilesDesktop/1.0.1 (windows; amd64)".
std::string UserAgent();

}  // namespace pellix::version

#endif  // PELLIX_VERSION_VERSION_H_
