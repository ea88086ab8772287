// A launch file: a small private web page that sends the browser straight
// on to a one-time local address. A program's command line can be read by
// every local user (and by other sessions of the same user), so a browser
// started with the one-time address on its command line lets a watcher use
// it first. Started with the launch file's path instead, the command line
// shows only a path whose content nobody else can read: the file is created
// exclusively, owner-only (0600), in a folder of its own with a random name
// (0700) in the user's runtime or temporary folder.
//
// The file is removed by Remove (after the address has been used) or when
// the object goes, whichever comes first. Thread-safe.
#ifndef PELLIX_FSX_LAUNCH_FILE_H_
#define PELLIX_FSX_LAUNCH_FILE_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace pellix::fsx {

class LaunchFile {
 public:
  // Writes the page forwarding to `address`, an "http://" address.
  static Result<std::unique_ptr<LaunchFile>> New(const std::string& address);
  ~LaunchFile();  // removes
  LaunchFile(const LaunchFile&) = delete;
  LaunchFile& operator=(const LaunchFile&) = delete;

  // The file's path as the system writes it.
  const std::string& Path() const { return path_; }
  // The file as a "file:///" address, for browsers that take only those.
  std::string FileURL() const;
  // Removes the file and its folder; later calls do nothing.
  void Remove();

 private:
  LaunchFile(std::string folder, std::string path);
  const std::string folder_;
  const std::string path_;
  Mutex mu_;
  bool removed_ PELLIX_GUARDED_BY(mu_) = false;
};

// The path as a "file:///" address: backslashes become slashes, a drive
// path gets a leading slash, and anything but letters, digits and "-._~/:"
// is percent-encoded (UTF-8 bytes).
std::string FileURL(const std::string& path);

// The page's text: a redirect by meta refresh and by script, sending no
// referrer.
std::string LaunchPage(const std::string& address);

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_LAUNCH_FILE_H_
