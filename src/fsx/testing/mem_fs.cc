/*
 * Keeps a whole file system in memory as a tree of nodes, so tests can use files, folders and
 * links without a disk. A path is split into components, walked from the root to a parent and a
 * node, and the operation then reads or edits that node or the parent's child map. The tree, its
 * settings and the trash record sit in one shared State behind one mutex. State's own helpers take
 * no lock, so the MemFs methods lock before calling them. That mutex is not recursive: a method
 * that calls another locking method must not hold it at that moment. Open files share both the
 * State and their node, so they keep working after the name is removed.
 */
#include "fsx/testing/mem_fs.h"

#include <utf8proc.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/text.h"
#include "fsx/errors.h"
#include "fsx/native_path.h"

namespace pellix::fsx {
namespace {

// One item in the tree. The type lives in mode: the folder bit, the link bit, or neither for a
// plain file. A child map is keyed by State::key(name), while name keeps the spelling that was
// given, so the two can differ when case is ignored.
struct Node {
  std::string name;
  FileMode mode = 0;
  std::string data;
  TimePoint mtime{};
  // Drawn from a counter that only goes up, so an item made again under an old name has a new
  // identity.
  uint64_t ino = 0;
  bool hidden = false;
  std::string target;  // a link's target
  std::map<std::string, std::shared_ptr<Node>> children;

  bool isDir() const { return (mode & kModeDir) != 0; }
  bool isLink() const { return (mode & kModeSymlink) != 0; }
};

// A folder's modification time moves on when a name is added to it or
// taken from it, as on real disks; never backwards and never to the same
// value, so a change is always seen.
void touchDir(Node& dir) {
  TimePoint now = std::chrono::system_clock::now();
  // A tie, or a clock behind an mtime that Chtimes set ahead, takes the second branch: with both
  // at 500 ns the folder gets 501 ns.
  dir.mtime = now > dir.mtime ? now : dir.mtime + std::chrono::nanoseconds(1);
}

// Wraps a sentinel, so callers can still tell the kind of failure, as RemoveAll does with
// IsNotExist. The overload below carries only text.
Error fail(const std::string& op, const std::string& path, const Sentinel& s) {
  return PathError(op, path, Error::From(s));
}
Error fail(const std::string& op, const std::string& path, const char* why) {
  return PathError(op, path, Error::New(why));
}

}  // namespace

// Shared by MemFs and the files it opens, so it lives until the last of them is gone. Hold mu
// before using the fields or helpers here; the helpers assume it and would deadlock if they locked
// it again.
struct MemFs::State {
  mutable std::mutex mu;
  Options opts;
  std::shared_ptr<Node> root;
  uint64_t next_ino = 2;
  bool trash_ok = true;
  std::vector<std::string> trashed;
  std::vector<std::shared_ptr<Node>> trash_bin;

  // Ignoring case is what switches on the Windows rules here: attributes, the error for a path
  // through a file, and no replacing of folders. Options::os does not affect it.
  bool windows() const { return opts.case_insensitive; }

  // The map key for a name. Lookups, inserts and erases must all go through it, or an item becomes
  // unreachable. With case ignored, "ReadMe" and "README" both give "readme". Code points are
  // lowered one at a time without normalization, so composed and decomposed forms of a letter stay
  // different names.
  std::string key(std::string_view name) const {
    if (!opts.case_insensitive) return std::string(name);
    std::string out;
    for (size_t i = 0; i < name.size();) {
      size_t len = 1;
      char32_t r = DecodeRune(name, i, &len);
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
      i += len;
    }
    return out;
  }

  // Makes a node but does not link it in; the caller puts it in a child map and then calls
  // touchDir on the parent.
  std::shared_ptr<Node> newNode(std::string name, FileMode mode) {
    auto n = std::make_shared<Node>();
    n->name = std::move(name);
    n->mode = mode;
    n->mtime = std::chrono::system_clock::now();
    n->ino = next_ino++;
    return n;
  }

  // The components of an absolute path, cleaned; an error for a relative one.
  Result<std::vector<std::string>> split(const std::string& path) const {
    detail::PathStyle st = detail::nativeStyle();
    // The volume name is dropped, so paths that differ only in it lead to the same item.
    size_t vol = detail::volumeNameLength(path, st);
    std::string_view rest = std::string_view(path).substr(vol);
    if (rest.empty() || !detail::isSeparator(rest[0], st)) {
      return PathError("open", path, Error::New("the path is not absolute"));
    }
    std::vector<std::string> parts;
    size_t i = 0;
    // Repeated and trailing separators give empty components, which are skipped. "/a/./b//../c/"
    // becomes {a, c}, and "/" becomes an empty list, which walk takes as the root.
    while (i < rest.size()) {
      while (i < rest.size() && detail::isSeparator(rest[i], st)) ++i;
      size_t j = i;
      while (j < rest.size() && !detail::isSeparator(rest[j], st)) ++j;
      std::string c(rest.substr(i, j - i));
      i = j;
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        // At the root ".." stays at the root. It is folded as text, before walk looks at links, so
        // "/link/../x" is "/x" wherever the link points.
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(std::move(c));
    }
    return parts;
  }

  // What walk found. Node and parent are never both null: a missing item has a parent to create it
  // in, and only the root lacks one. Callers that have ruled out a node may therefore use parent
  // unchecked.
  struct Found {
    std::shared_ptr<Node> parent;  // null for the root
    std::shared_ptr<Node> node;    // null when missing
    // After a followed link this is the last component of the link's target, not of the caller's
    // path.
    std::string name;              // the last component as given
    std::vector<std::string> parts;  // the path with links resolved
  };

  // Walks to the item; links on the way are followed, the last one only
  // when follow_last. A missing item is not an error (node is null) as long
  // as its parent folder exists.
  Result<Found> walk(const std::string& op, const std::string& path, bool follow_last) const {
    PELLIX_ASSIGN_OR_RETURN(std::vector<std::string> parts, split(path));
    // Each followed link rewrites parts and costs one round from the root. A path through 39 links
    // resolves in the 40th round; a loop of links uses up all 40 and ends in the error below.
    for (int hops = 0; hops < 40; ++hops) {
      std::shared_ptr<Node> cur = root;
      bool restarted = false;
      for (size_t i = 0; i < parts.size(); ++i) {
        if (!cur->isDir()) {
          // With the Windows rules a path through a plain file counts as missing, so
          // RemoveAll("/file/x") succeeds there but reports "not a directory" otherwise.
          if (windows()) return fail(op, path, kErrNotExist);
          return fail(op, path, "not a directory");
        }
        auto it = cur->children.find(key(parts[i]));
        bool last = i + 1 == parts.size();
        if (it == cur->children.end()) {
          if (!last) return fail(op, path, kErrNotExist);
          // Still a success, so creating calls learn the folder and the name to use. With a
          // followed link whose target is missing, they are the target's folder and name.
          return Found{cur, nullptr, parts[i], parts};
        }
        std::shared_ptr<Node> next = it->second;
        if (next->isLink() && (!last || follow_last)) {
          // The components before the link. For "/a/l/x" with l pointing to "b", base is {a},
          // target becomes {a, b}, and the leftover x makes {a, b, x} for the next round.
          std::vector<std::string> base(parts.begin(), parts.begin() + static_cast<long>(i));
          std::vector<std::string> target;
          detail::PathStyle st = detail::nativeStyle();
          size_t vol = detail::volumeNameLength(next->target, st);
          std::string_view t = std::string_view(next->target).substr(vol);
          if (!t.empty() && detail::isSeparator(t[0], st)) {
            PELLIX_ASSIGN_OR_RETURN(target, split(next->target));
          } else {
            // The leading slash is there only because split refuses a relative path.
            Result<std::vector<std::string>> rel = split(std::string(1, '/') + std::string(t));
            if (!rel.ok()) return rel.error();
            // Relative: from the link's folder; ".." was already folded in
            // by split, which is close enough for tests.
            target = base;
            for (auto& c : *rel) target.push_back(c);
          }
          for (size_t k = i + 1; k < parts.size(); ++k) target.push_back(parts[k]);
          parts = std::move(target);
          restarted = true;
          break;
        }
        if (last) return Found{cur, next, parts[i], parts};
        cur = next;
      }
      // Reached without a restart only when parts is empty, as for "/" or "/a/..": the item is the
      // root.
      if (!restarted) return Found{nullptr, root, "", parts};
    }
    return fail(op, path, "too many levels of symbolic links");
  }

  // Builds the info from the node as it is now. The root has an empty name and is shown as a
  // separator; a link's size is the length of its target text, and a folder's is 0.
  FileInfo info(const Node& n) const {
    FileInfo fi;
    fi.name = n.name.empty() ? std::string(1, detail::nativeStyle() == detail::PathStyle::kWindows ? '\\' : '/')
                             : n.name;
    fi.size = n.isDir() ? 0 : static_cast<int64_t>(n.isLink() ? n.target.size() : n.data.size());
    fi.mod_time = n.mtime;
    fi.mode = n.mode;
    fi.is_dir = n.isDir();
    if (windows()) {
      uint32_t a = n.isDir() ? kAttrDirectory : 0x20;  // ARCHIVE, as new files get
      if (n.hidden) a |= kAttrHidden;
      // 0200 is the owner's write bit: mode 0444 shows as read-only, 0644 does not.
      if ((n.mode & 0200) == 0) a |= kAttrReadOnly;
      if (n.isLink()) a |= kAttrReparsePoint;
      fi.attributes = a;
    }
    return fi;
  }

  // Whether n lies anywhere below dir. Links are not folders here, so they are not entered and the
  // search stays within the real tree.
  static bool contains(const Node& dir, const Node* n) {
    for (const auto& [k, c] : dir.children) {
      if (c.get() == n || (c->isDir() && contains(*c, n))) return true;
    }
    return false;
  }

  // Moves the node itself, so its identity, content and open files carry over. Neither end follows
  // a last link: a link is moved or replaced, not its target. All checks come before the first
  // change, so a refused rename leaves the tree as it was.
  Error rename(const std::string& from, const std::string& to, bool replace) {
    PELLIX_ASSIGN_OR_RETURN(Found src, walk("rename", from, false));
    if (!src.node) return LinkError("rename", from, to, Error::From(kErrNotExist));
    if (!src.parent) return LinkError("rename", from, to, Error::New("cannot move the root"));
    PELLIX_ASSIGN_OR_RETURN(Found dst, walk("rename", to, false));
    if (!dst.parent) return LinkError("rename", from, to, Error::From(kErrExist));
    if (!dst.parent->isDir()) return LinkError("rename", from, to, Error::New("not a directory"));
    // A folder moved into itself or below itself would be cut off from the root and own itself
    // through shared pointers, so it would never be freed.
    if (src.node->isDir() && (dst.parent == src.node || contains(*src.node, dst.parent.get()))) {
      return LinkError("rename", from, to, Error::New("invalid argument"));
    }
    if (dst.node == src.node) {
      // The same item under another spelling (case-insensitive), or itself.
      src.parent->children.erase(key(src.name));
      touchDir(*src.parent);
      src.node->name = dst.name;
      dst.parent->children[key(dst.name)] = src.node;
      touchDir(*dst.parent);
      return Error();
    }
    if (dst.node) {
      if (!replace) return LinkError("rename", from, to, Error::From(kErrExist));
      // A folder can be replaced only by another folder, only when it is empty, and not under the
      // Windows rules. A file can be replaced only by something that is not a folder.
      if (dst.node->isDir()) {
        bool can = src.node->isDir() && dst.node->children.empty() && !windows();
        if (!can) return LinkError("rename", from, to, Error::From(kErrExist));
      } else if (src.node->isDir()) {
        return LinkError("rename", from, to, Error::New("not a directory"));
      }
    }
    src.parent->children.erase(key(src.name));
    touchDir(*src.parent);
    src.node->name = dst.name;
    dst.parent->children[key(dst.name)] = src.node;
    touchDir(*dst.parent);
    return Error();
  }
};

namespace {

// An open file. Position, closed flag and write permission belong to this handle; the bytes belong
// to the node, so two handles on one file see each other's writes.
class MemFile final : public File {
 public:
  // writable is fixed when the file is opened; a later Chmod does not change it.
  MemFile(std::shared_ptr<MemFs::State> s, std::shared_ptr<Node> n, std::string name, bool writable)
      : s_(std::move(s)), n_(std::move(n)), name_(std::move(name)), writable_(writable) {}

  Error Close() override {
    if (closed_) return Error::New("close " + name_ + ": file already closed");
    closed_ = true;
    return Error();
  }
  const std::string& Name() const override { return name_; }

  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return closed("read");
    std::lock_guard<std::mutex> l(s_->mu);
    if (n_->isDir()) return PathError("read", name_, Error::New("is a directory"));
    if (buf.empty()) return size_t{0};
    // The end is reported only for a non-empty buffer. With 10 bytes, position 8 and room for 4, a
    // read gives 2 bytes and the next one gives kErrEOF. The test also covers a position beyond
    // the end, after a Seek or a Truncate, where the subtraction below would wrap around.
    if (pos_ >= static_cast<int64_t>(n_->data.size())) return Error::From(kErrEOF);
    size_t n = std::min(buf.size(), n_->data.size() - static_cast<size_t>(pos_));
    std::copy_n(n_->data.data() + pos_, n, buf.data());
    pos_ += static_cast<int64_t>(n);
    return n;
  }

  // A position past the end is allowed and does not grow the file; a later Write does. A result
  // below zero is refused and leaves the position as it was.
  Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (closed_) return closed("seek");
    std::lock_guard<std::mutex> l(s_->mu);
    int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos_ : static_cast<int64_t>(n_->data.size());
    if (base + offset < 0) return PathError("seek", name_, Error::New("invalid argument"));
    pos_ = base + offset;
    return pos_;
  }

  Result<FileInfo> Stat() override {
    if (closed_) return closed("stat");
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->info(*n_);
  }

  Error Sync() override { return closed_ ? closed("sync") : Error(); }

  Error Truncate(int64_t size) override {
    if (closed_) return closed("truncate");
    if (!writable_) return PathError("truncate", name_, Error::From(kErrPermission));
    if (size < 0) return PathError("truncate", name_, Error::New("invalid argument"));
    std::lock_guard<std::mutex> l(s_->mu);
    // Growing fills with zero bytes. The position stays put even when the file shrinks below it.
    n_->data.resize(static_cast<size_t>(size));
    n_->mtime = std::chrono::system_clock::now();
    return Error();
  }

  Result<size_t> Write(std::span<const char> buf) override {
    if (closed_) return closed("write");
    if (!writable_) return PathError("write", name_, Error::From(kErrPermission));
    std::lock_guard<std::mutex> l(s_->mu);
    size_t end = static_cast<size_t>(pos_) + buf.size();
    // A gap before the position is filled with zeros: 3 bytes of data, position 5 and a 2-byte
    // write give 7 bytes, with bytes 3 and 4 zero. A write inside the file keeps what follows it.
    if (n_->data.size() < end) n_->data.resize(end);
    std::copy(buf.begin(), buf.end(), n_->data.begin() + pos_);
    pos_ = static_cast<int64_t>(end);
    n_->mtime = std::chrono::system_clock::now();
    return buf.size();
  }

 private:
  Error closed(const char* op) const { return Error::New(std::string(op) + " " + name_ + ": file already closed"); }

  std::shared_ptr<MemFs::State> s_;
  std::shared_ptr<Node> n_;
  std::string name_;
  bool writable_;
  bool closed_ = false;
  int64_t pos_ = 0;
};

}  // namespace

MemFs::MemFs() : MemFs(Options{}) {}

MemFs::MemFs(Options opts) : s_(std::make_shared<State>()) {
  s_->opts = opts;
  s_->root = s_->newNode("", kModeDir | 0777);
  // newNode has already used number 2 for the root, so the first item made afterwards gets 3.
  s_->root->ino = 1;
}

MemFs::~MemFs() = default;

Error MemFs::Chmod(const std::string& path, FileMode mode) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("chmod", path, true));
  if (!f.node) return fail("chmod", path, kErrNotExist);
  // Only the permission bits change; the type bits must survive, or a folder would turn into a
  // plain file. kModeDir | 0777 with mode 0600 gives kModeDir | 0600.
  f.node->mode = (f.node->mode & ~kModePerm) | (mode & kModePerm);
  return Error();
}

Error MemFs::Chtimes(const std::string& path, TimePoint t) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("chtimes", path, true));
  if (!f.node) return fail("chtimes", path, kErrNotExist);
  f.node->mtime = t;
  return Error();
}

Result<std::unique_ptr<File>> MemFs::CreateExcl(const std::string& path, FileMode mode) {
  std::lock_guard<std::mutex> l(s_->mu);
  // The last link is not followed, so even a link to nothing counts as existing and is refused.
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("open", path, false));
  if (f.node) return fail("open", path, kErrExist);
  auto n = s_->newNode(f.name, mode & kModePerm);
  f.parent->children[s_->key(f.name)] = n;
  touchDir(*f.parent);
  // The handle can write whatever mode says, so a file created as 0400 can still be filled through
  // it.
  return std::unique_ptr<File>(std::make_unique<MemFile>(s_, n, path, true));
}

Result<uint64_t> MemFs::DiskFree(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("statfs", path, true));
  if (!f.node) return Error::Wrap(fail("statfs", path, kErrNotExist), "could not read free space on " + path);
  // A set figure, checked only for an existing path; writing files does not lower it.
  return s_->opts.disk_free;
}

Error MemFs::Hide(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("hide", path, false));
  if (!f.node) return fail("hide", path, kErrNotExist);
  f.node->hidden = true;
  return Error();
}

// The given info is ignored and the path is looked up again. Any failure gives an empty FileID,
// which SameVolume relies on to spot a missing item. A link has its own identity, not its
// target's.
FileID MemFs::Identity(const std::string& path, const FileInfo&) {
  std::lock_guard<std::mutex> l(s_->mu);
  Result<State::Found> f = s_->walk("identity", path, false);
  if (!f.ok() || !f->node) return FileID{};
  return FileID{s_->opts.volume, f->node->ino};
}

Result<FileInfo> MemFs::Lstat(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("lstat", path, false));
  if (!f.node) return fail("lstat", path, kErrNotExist);
  return s_->info(*f.node);
}

// The parent must already exist; MkdirAll is the one that fills in missing folders.
Error MemFs::Mkdir(const std::string& path, FileMode mode) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("mkdir", path, false));
  if (f.node) return fail("mkdir", path, kErrExist);
  f.parent->children[s_->key(f.name)] = s_->newNode(f.name, kModeDir | (mode & kModePerm));
  touchDir(*f.parent);
  return Error();
}

// Goes down one component at a time and makes what is missing, so an existing folder is a success
// and keeps its mode. If a later component fails, the folders made before it remain.
Error MemFs::MkdirAll(const std::string& path, FileMode mode) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(std::vector<std::string> parts, s_->split(path));
  std::shared_ptr<Node> cur = s_->root;
  std::string sofar;
  for (const std::string& c : parts) {
    sofar += "/" + c;
    auto it = cur->children.find(s_->key(c));
    if (it == cur->children.end()) {
      auto n = s_->newNode(c, kModeDir | (mode & kModePerm));
      cur->children[s_->key(c)] = n;
      touchDir(*cur);
      cur = n;
      continue;
    }
    std::shared_ptr<Node> next = it->second;
    if (next->isLink()) {
      // Follow it the way the system would.
      Result<State::Found> f = s_->walk("mkdir", path.substr(0, 0) + sofar, true);
      if (!f.ok() || !f->node) return fail("mkdir", path, kErrNotExist);
      next = f->node;
    }
    if (!next->isDir()) return fail("mkdir", path, "not a directory");
    cur = next;
  }
  return Error();
}

pathx::OS MemFs::OS() {
  // An explicit os changes only this answer, not how the tree behaves. No lock is needed, as
  // opts.os is not written after construction.
  if (s_->opts.os) return *s_->opts.os;
  return s_->opts.case_insensitive ? pathx::OS::kWindows : pathx::OS::kLinux;
}

Result<std::unique_ptr<File>> MemFs::Open(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("open", path, true));
  if (!f.node) return fail("open", path, kErrNotExist);
  // Folders open too: Stat works on the handle, while Read reports an error. Permission bits are
  // not checked for reading.
  return std::unique_ptr<File>(std::make_unique<MemFile>(s_, f.node, path, false));
}

Result<std::unique_ptr<File>> MemFs::OpenForAppend(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("open", path, true));
  if (!f.node) return fail("open", path, kErrNotExist);
  if (f.node->isDir()) return fail("open", path, "is a directory");
  // The owner's write bit decides: 0444 & 0200 is 0 and is refused, 0644 passes.
  if ((f.node->mode & 0200) == 0) return fail("open", path, kErrPermission);
  return std::unique_ptr<File>(std::make_unique<MemFile>(s_, f.node, path, true));
}

Result<std::unique_ptr<File>> MemFs::OpenNoFollow(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  // Only a link as the last component is refused; links in the folders on the way are still
  // followed.
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("open", path, false));
  if (!f.node) return fail("open", path, kErrNotExist);
  if (f.node->isLink()) return fail("open", path, kErrNotPlainFile);
  return std::unique_ptr<File>(std::make_unique<MemFile>(s_, f.node, path, false));
}

Result<std::vector<DirEntry>> MemFs::ReadDir(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("open", path, true));
  if (!f.node) return fail("open", path, kErrNotExist);
  if (!f.node->isDir()) return fail("readdir", path, "not a directory");
  std::vector<DirEntry> out;
  for (const auto& [k, c] : f.node->children) {
    out.push_back(DirEntry{c->name, c->isDir(), c->mode & kModeType});
  }
  // The map is ordered by key, which is not the order of the names when case is ignored: "B" and
  // "a" are stored as a, b but returned as "B", "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Removes a link itself, not its target. The root is refused, as it has no parent to be taken
// from.
Error MemFs::Remove(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("remove", path, false));
  if (!f.node) return fail("remove", path, kErrNotExist);
  if (!f.parent) return fail("remove", path, kErrPermission);
  if (f.node->isDir() && !f.node->children.empty()) {
    return PathError("remove", path, Error::From(kErrExist, "directory not empty"));
  }
  f.parent->children.erase(s_->key(f.name));
  touchDir(*f.parent);
  return Error();
}

// A missing item is a success. Erasing the map entry drops the whole subtree, apart from nodes
// that open files still hold. The root is emptied but stays, since State always needs one.
Error MemFs::RemoveAll(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  Result<State::Found> f = s_->walk("remove", path, false);
  if (!f.ok()) return IsNotExist(f.error()) ? Error() : f.error();
  if (!f->node) return Error();
  if (!f->parent) {
    f->node->children.clear();
    touchDir(*f->node);
    return Error();
  }
  f->parent->children.erase(s_->key(f->name));
  touchDir(*f->parent);
  return Error();
}

Error MemFs::RemoveEmptyDir(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("remove", path, false));
  if (!f.node) return fail("lstat", path, kErrNotExist);
  // A link to a folder is refused here as well, because walk did not follow it.
  if (!f.node->isDir()) return Error::New("not a directory: " + path);
  if (!f.node->children.empty()) return PathError("remove", path, Error::From(kErrExist, "directory not empty"));
  if (!f.parent) return fail("remove", path, kErrPermission);
  f.parent->children.erase(s_->key(f.name));
  touchDir(*f.parent);
  return Error();
}

Error MemFs::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->rename(from, to, true);
}

Error MemFs::RenameNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->rename(from, to, false);
}

// There is one volume, so two existing items always share it. No lock is taken here because
// Identity takes it for each path.
Result<bool> MemFs::SameVolume(const std::string& a, const std::string& b) {
  if (!Identity(a, FileInfo{}).Valid() || !Identity(b, FileInfo{}).Valid()) {
    return Error::New("could not determine the volume of " + a);
  }
  return true;
}

Error MemFs::Trash(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("lstat", path, false));
  if (!f.node) return fail("lstat", path, kErrNotExist);
  // Checked before anything is changed, so a refused item stays in place. The root cannot be
  // trashed either.
  if (!s_->trash_ok || !f.parent) return Error::From(kErrNoTrash);
  f.parent->children.erase(s_->key(f.name));
  touchDir(*f.parent);
  s_->trashed.push_back(path);
  s_->trash_bin.push_back(f.node);
  return Error();
}

// The target is kept as text and not checked; walk resolves it on each use, so it may be missing
// now and appear later.
Error MemFs::Symlink(const std::string& target, const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("symlink", path, false));
  if (f.node) return fail("symlink", path, kErrExist);
  auto n = s_->newNode(f.name, kModeSymlink | 0777);
  n->target = target;
  f.parent->children[s_->key(f.name)] = n;
  touchDir(*f.parent);
  return Error();
}

Error MemFs::WriteFile(const std::string& path, std::string_view data) {
  // Must run before the lock below, since MkdirAll takes the same mutex. If another thread removes
  // the folder in between, walk reports the error.
  PELLIX_RETURN_IF_ERROR(MkdirAll(ParentDir(path), 0777));
  std::lock_guard<std::mutex> l(s_->mu);
  // Links are followed, so writing to a link whose target is missing creates the target, as long
  // as the target's folder exists. An existing file keeps its mode and identity, and its write bit
  // is not checked.
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("open", path, true));
  if (f.node && f.node->isDir()) return fail("open", path, "is a directory");
  if (!f.node) {
    f.node = s_->newNode(f.name, 0666);
    f.parent->children[s_->key(f.name)] = f.node;
    touchDir(*f.parent);
  }
  f.node->data = std::string(data);
  f.node->mtime = std::chrono::system_clock::now();
  return Error();
}

Result<std::string> MemFs::ReadFile(const std::string& path) {
  std::lock_guard<std::mutex> l(s_->mu);
  PELLIX_ASSIGN_OR_RETURN(State::Found f, s_->walk("open", path, true));
  if (!f.node) return fail("open", path, kErrNotExist);
  return f.node->data;
}

void MemFs::SetDiskFree(uint64_t bytes) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->opts.disk_free = bytes;
}

void MemFs::SetTrashAvailable(bool available) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->trash_ok = available;
}

// The paths as they were passed to Trash, oldest first, copied under the lock.
std::vector<std::string> MemFs::Trashed() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->trashed;
}

// False for a missing item as well as a visible one. Like Hide, it looks at a link itself, not at
// its target.
bool MemFs::IsHidden(const std::string& path) const {
  std::lock_guard<std::mutex> l(s_->mu);
  Result<State::Found> f = s_->walk("lstat", path, false);
  return f.ok() && f->node && f->node->hidden;
}

}  // namespace pellix::fsx
