// A private temporary folder for the credential store's tests.
#ifndef PELLIX_SECRET_SECRET_TEST_UTIL_H_
#define PELLIX_SECRET_SECRET_TEST_UTIL_H_

#include <filesystem>
#include <string>

#include "base/crypto.h"

namespace pellix::secret::testing {

class TempDir {
 public:
  TempDir() {
    Result<std::string> r = RandomString(8);
    path_ = (std::filesystem::temp_directory_path() / ("pellix-secret-" + HexEncode(r.value_or("x"))))
                .string();
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pellix::secret::testing

#endif  // PELLIX_SECRET_SECRET_TEST_UTIL_H_
