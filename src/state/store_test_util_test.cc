// The portable half of the store's test helpers (store_test_util.h).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "state/store_test_util.h"

namespace pellix::state::testing {

// Hex encoding keeps arbitrary random bytes legal in a folder name. path_ holds the path as UTF-8
// with forward slashes, and the helpers below turn such strings back through u8string, so
// non-ASCII folders do not depend on the platform's narrow encoding.
TempDir::TempDir() {
  auto name = RandomString(8);
  std::string suffix = name.ok() ? HexEncode(*name) : "x";
  auto p = std::filesystem::temp_directory_path() / ("pellix-state-" + suffix);
  std::filesystem::create_directories(p);
  auto u8 = p.generic_u8string();
  path_.assign(u8.begin(), u8.end());
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(std::u8string(path_.begin(), path_.end())),
                              ec);
}

// The condition is tested before the deadline, so a limit of zero still calls it once and succeeds
// if it already holds.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(std::u8string(path.begin(), path.end())),
                                 ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::path(std::u8string(path.begin(), path.end())),
                    std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace pellix::state::testing
