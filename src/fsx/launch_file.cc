#include "fsx/launch_file.h"

#include "base/crypto.h"
#include "base/text.h"
#include "fsx/fs.h"
#include "fsx/launch_file_internal.h"
#include "fsx/private_file.h"

namespace pellix::fsx {
namespace {

// The characters a one-time address is made of; anything else (quotes,
// angle brackets, backslashes, spaces) could end the attribute or script
// string the address is written into, so it is refused rather than escaped.
bool plainAddress(const std::string& a) {
  if (!HasPrefix(a, "http://") && !HasPrefix(a, "https://")) return false;
  for (char c : a) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~:/?=&%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool unreservedInFileURL(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~/:").find(c) != std::string_view::npos;
}

}  // namespace

std::string LaunchPage(const std::string& address) {
  std::string attr;
  for (char c : address) attr += c == '&' ? std::string("&amp;") : std::string(1, c);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + attr + "\">\n"
         "<title>Pellix Files</title>\n</head>\n<body>\n"
         "<script>location.replace(\"" + address + "\");</script>\n"
         "<p>Opening Pellix Files&hellip;</p>\n</body>\n</html>\n";
}

Result<std::unique_ptr<LaunchFile>> LaunchFile::New(const std::string& address) {
  if (!plainAddress(address)) {
    return Error::New("a launch file forwards only to a plain web address");
  }
  PELLIX_ASSIGN_OR_RETURN(std::string base, detail::launchBaseFolder());
  FS& fs = RealFs();
  std::string folder;
  // Mkdir fails on a name that exists, so the folder found is always ours;
  // a clash on 16 random bytes is retried only a few times.
  Error last;
  for (int i = 0; i < 4 && folder.empty(); ++i) {
    std::string r(16, '\0');
    PELLIX_RETURN_IF_ERROR(RandomBytes(r.data(), r.size()));
    std::string candidate = JoinPath(base, "pellix-files-" + HexEncode(r));
    last = fs.Mkdir(candidate, 0700);
    if (last.ok()) folder = candidate;
  }
  if (folder.empty()) return Error::Wrap(last, "could not make a private folder for the browser");
  std::string path = JoinPath(folder, "open.html");
  if (Error e = WriteNewFile(fs, path, LaunchPage(address), 0600); !e.ok()) {
    (void)fs.RemoveEmptyDir(folder);
    return Error::Wrap(e, "could not write the page for the browser");
  }
  return std::unique_ptr<LaunchFile>(new LaunchFile(std::move(folder), std::move(path)));
}

LaunchFile::LaunchFile(std::string folder, std::string path)
    : folder_(std::move(folder)), path_(std::move(path)) {}

LaunchFile::~LaunchFile() { Remove(); }

std::string LaunchFile::FileURL() const { return fsx::FileURL(path_); }

std::string FileURL(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (!HasPrefix(p, "/")) p = "/" + p;  // C:/Users/... becomes /C:/Users/...
  std::string out = "file://";
  for (unsigned char c : p) {
    if (unreservedInFileURL(static_cast<char>(c))) {
      out += static_cast<char>(c);
    } else {
      out += StrFormat("%%%02X", c);
    }
  }
  return out;
}

void LaunchFile::Remove() {
  MutexLock g(mu_);
  if (removed_) return;
  removed_ = true;
  FS& fs = RealFs();
  (void)fs.Remove(path_);
  (void)fs.RemoveEmptyDir(folder_);
}

}  // namespace pellix::fsx
