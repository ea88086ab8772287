// The recovery journal of transfers and the tidying of the working folder
// before a run.
#include <charconv>

#include "api/errors.h"
#include "exec/executor_internal.h"
#include "fsx/errors.h"
#include "pathx/names.h"
#include "pathx/path.h"
#include "fsx/unique_sibling.h"

namespace pellix::exec {

pellix::Result<int> RecordCompletedUploads(state::Store& store, const plan::RemoteSnapshot& remote,
                                           state::Base& base) {
  PELLIX_ASSIGN_OR_RETURN(std::vector<state::JournalRecord> records, store.Journal());
  std::vector<state::BaseChange> changes;
  for (const state::JournalRecord& rec : records) {
    if (rec.kind != state::JournalKind::kUpload || rec.sha256.empty() || rec.path.empty()) continue;
    std::string key = pathx::Fold(rec.path);
    std::optional<plan::RemoteNode> node = remote.Find(key);
    // Only the very content the upload was completing, under its name,
    // shows that the completion happened.
    if (!node || node->is_dir || node->sha != rec.sha256 || node->size != rec.size) continue;
    std::optional<state::Entry> known = base.Get(key);
    if (known && !known->is_dir && known->remote_id == node->id && known->remote_sha == node->sha) {
      continue;
    }
    state::Entry e = known && !known->is_dir ? *known : state::Entry{};
    e.path = rec.path;
    e.is_dir = false;
    e.remote_id = node->id;
    e.remote_parent_id = node->parent_id;
    e.remote_name = node->name;
    e.remote_size = node->size;
    e.remote_mtime_ms = node->mtime_ms;
    e.remote_sha = node->sha;
    e.synced_sha = rec.sha256;
    // What the local file was when it was sent: a later edit then shows
    // as a change here only.
    e.local_size = rec.size;
    int64_t nano = 0;
    auto [end, ec] = std::from_chars(rec.extra.data(), rec.extra.data() + rec.extra.size(), nano);
    bool whole = ec == std::errc() && end == rec.extra.data() + rec.extra.size() && !rec.extra.empty();
    e.local_mtime_unix_nano = whole ? nano : rec.mtime_ms * 1000000;
    base.Put(key, e);
    changes.push_back(state::BaseChange{std::move(key), std::move(e), false});
  }
  if (changes.empty()) return 0;
  PELLIX_RETURN_IF_ERROR(store.ApplyBase(changes));
  return static_cast<int>(changes.size());
}

void Journal::Add(state::JournalRecord rec) {
  if (run_.s_.store == nullptr) return;
  if (rec.started_at == 0) {
    rec.started_at =
        std::chrono::duration_cast<std::chrono::seconds>(run_.now().time_since_epoch()).count();
  }
  // Without its record a transfer still works; it is only not resumed or
  // abandoned after a crash.
  (void)run_.s_.store->AddJournal(std::move(rec));
}

void Journal::Del(const std::string& id) {
  if (run_.s_.store == nullptr) return;
  (void)run_.s_.store->DelJournal(id);
}

bool Journal::RecordedBefore(const std::string& id) {
  MutexLock g(mu_);
  return kept_records_.count(id) != 0;
}

void Journal::DropUnclaimedDownloads(const plan::Plan& plan) {
  if (run_.s_.store == nullptr) return;
  {
    MutexLock g(mu_);
    if (kept_records_.empty()) return;
  }
  // A part-file is named after its path and server id, so once the file
  // has moved or changed on the server no download comes back to it; kept
  // for good, it and its record would never go. Only the downloads and
  // conflict checks of this run resume part-files.
  std::set<std::string> wanted;
  for (const plan::Op& op : plan.ops) {
    if (op.kind == plan::OpKind::kDownload || op.kind == plan::OpKind::kConflict) {
      wanted.insert(run_.stagingName(op));
    }
  }
  auto journal = run_.s_.store->Journal();
  if (!journal.ok()) return;
  for (const state::JournalRecord& r : *journal) {
    if (r.kind != state::JournalKind::kDownload || !RecordedBefore(r.id)) continue;
    const std::string name = fsx::BaseName(r.staging);
    if (wanted.count(name) != 0) continue;
    Error err = run_.s_.fs->Remove(fsx::JoinPath(run_.stagingDir(), name));
    if (!err.ok() && !fsx::IsNotExist(err)) continue;  // the next run tries again
    (void)run_.s_.store->DelJournal(r.id);
    MutexLock g(mu_);
    kept_records_.erase(r.id);
  }
}

// Recovery runs before any scan, so nothing says yet which folders above a
// record's item have names on disk that are not composed (NFD): where the
// composed name is not there, the folder's listing tells.
std::string Journal::listedAbs(std::string_view path) {
  std::string cur = run_.s_.root;
  bool listing = true;  // until a folder is missing: below it, nothing is
  for (size_t start = 0; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string comp(path.substr(start, slash - start));
    start = slash + 1;
    std::string next = fsx::JoinPath(cur, comp);
    if (listing && !run_.s_.fs->Lstat(next).ok()) {
      listing = false;
      if (auto list = run_.s_.fs->ReadDir(cur); list.ok()) {
        for (const fsx::DirEntry& e : *list) {
          if (pathx::NFC(e.name) == comp) {
            next = fsx::JoinPath(cur, e.name);
            listing = true;
            break;
          }
        }
      }
    }
    cur = std::move(next);
  }
  return cur;
}

// Whether the file at `local` is the very version the download recorded
// in `r` was bringing.
bool Journal::promotedHere(const Context& ctx, const state::JournalRecord& r,
                           const std::string& local) {
  if (r.sha256.empty()) return false;
  auto info = run_.s_.fs->Lstat(local);
  if (!info.ok() || info->size != r.size) return false;
  auto hash = run_.hashPath(ctx, local);
  return hash.ok() && *hash == r.sha256;
}

Res<int> Journal::RecoverStaging(const Context& ctx) {
  std::string dir = run_.stagingDir();
  auto entries = run_.s_.fs->ReadDir(dir);
  if (!entries.ok() && !fsx::IsNotExist(entries.error())) return entries.error();
  // Without a working folder (a sync folder just chosen) the records are
  // still gone through: an upload session an interrupted run left open is
  // given up all the same, and a download with nothing left to resume is
  // forgotten.
  std::set<std::string> keep;
  if (run_.s_.store != nullptr) {
    auto journal = run_.s_.store->Journal();
    std::vector<state::JournalRecord> records;
    if (journal.ok()) records = std::move(*journal);
    for (const state::JournalRecord& r : records) {
      if (r.kind == state::JournalKind::kDownload && !r.staging.empty()) {
        // A file moved aside for a promotion that did not finish goes back
        // to its place, or next to it as a conflicted copy: it is never the
        // working folder's to delete.
        if (!r.extra.empty()) {
          std::string aside = fsx::JoinPath(dir, fsx::BaseName(r.extra));
          if (run_.s_.fs->Lstat(aside).ok()) {
            std::string local = listedAbs(r.path);
            Error back = run_.s_.fs->RenameNoReplace(aside, local);
            if (!back.ok() && promotedHere(ctx, r, local)) {
              // The promotion had finished and only the clean-up was cut
              // short: the version moved aside is the replaced one, not a
              // change of this computer's, so it goes to the trash rather
              // than beside the file as a conflicted copy.
              back = run_.s_.fs->Trash(aside);
            }
            if (!back.ok()) {
              std::string name = pathx::ConflictName(pathx::Base(r.path), run_.s_.computer, run_.conflictDate());
              auto free = run_.guard_.FreeSibling(fsx::ParentDir(local), name);
              if (free.ok()) {
                back = run_.s_.fs->RenameNoReplace(aside, fsx::JoinPath(fsx::ParentDir(local), *free));
              }
            }
            if (!back.ok()) {
              // Still in the working folder under a name that is never
              // removed; the next run tries again.
              keep.insert(fsx::BaseName(r.staging));
              keep.insert(fsx::BaseName(r.extra));
              run_.logf("could not put back " + r.path + ": " + back.Text());
              continue;
            }
          }
        }
        if (!run_.s_.fs->Lstat(fsx::JoinPath(dir, fsx::BaseName(r.staging))).ok()) {
          (void)run_.s_.store->DelJournal(r.id);  // nothing left to resume
          continue;
        }
        if (!r.extra.empty()) {
          state::JournalRecord again = r;
          again.extra.clear();
          (void)run_.s_.store->AddJournal(again);
        }
        keep.insert(fsx::BaseName(r.staging));
        {
          MutexLock g(mu_);
          kept_records_.insert(r.id);
        }
      } else if (r.kind == state::JournalKind::kUpload && !r.upload_key.empty()) {
        Error err = run_.s_.client->UploadAbort(ctx, r.upload_key);
        // Without its record a session the server could not give up now
        // would stay open for good: the next tidy tries again.
        if (!err.ok() && api::IsTransient(err)) continue;
        if (!err.ok() && !api::IsKind(err, api::Kind::kNotFound)) {
          run_.logf("could not abandon the interrupted upload of " + r.path + ": " + err.Text());
        }
        (void)run_.s_.store->DelJournal(r.id);
      } else if (r.kind != state::JournalKind::kDownload) {
        (void)run_.s_.store->DelJournal(r.id);
      }
    }
  }
  if (!entries.ok()) return 0;
  int removed = 0;
  for (const fsx::DirEntry& e : *entries) {
    if (e.name == kRemovedDirName || e.is_dir || keep.count(e.name) != 0) continue;
    if (e.name.rfind("prev-", 0) == 0) {
      // A replaced version that no record claims: its promotion finished
      // and only the clean-up failed. It goes to the trash, never for good.
      if (run_.s_.fs->Trash(fsx::JoinPath(dir, e.name)).ok()) removed++;
      continue;
    }
    if (e.name.rfind("dl-", 0) != 0) continue;
    if (run_.s_.fs->Remove(fsx::JoinPath(dir, e.name)).ok()) removed++;
  }
  return removed;
}

}  // namespace pellix::exec
