// Sign-in, sign-out and the folder marker: the three places that tie a sync
// folder to one account, one workspace and one install.
#include "api/types.h"
#include "api/errors.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/engine_impl.h"
#include "fsx/errors.h"
#include "fsx/private_file.h"
#include "status/words.h"

namespace pellix::engine {
namespace {

constexpr const char* kMarkerName = ".pellix-sync";
constexpr size_t kMarkerLimit = 65536;
constexpr const char* kMarkerNote =
    "This file tells Pellix Files that this folder is the one it syncs. Please leave it here.";

bool sameAccount(const std::string& a, const std::string& b) {
  return AsciiLower(a) == AsciiLower(b);
}

// The engine clock's time in UTC, RFC 3339 without fractions.
std::string markerTime(Clock::TimePoint t) {
  return plan::FormatTime(std::chrono::floor<std::chrono::seconds>(t));
}

// Puts the marker's text in place whole: written and flushed under a
// temporary name first, then renamed onto the marker's name, so a crash or a
// full disk never leaves a half-written marker that a later pass would take
// for a damaged one. `replace` allows a damaged marker to be swapped out;
// otherwise an existing marker wins and fails in the already-exists class.
Error placeMarker(fsx::FS& fs, const std::string& path, const std::string& text, bool replace) {
  Result<std::string> raw = RandomString(8);
  if (!raw.ok()) return raw.error();
  std::string tmp = path + "." + HexEncode(*raw) + ".tmp";
  if (Error err = fsx::WriteNewFile(fs, tmp, text, 0600); !err.ok()) return err;
  Error err = replace ? fs.Rename(tmp, path) : fs.RenameNoReplace(tmp, path);
  if (!err.ok()) (void)fs.Remove(tmp);
  return err;
}

}  // namespace

std::string Engine::Impl::tokenKey(const std::string& email) const {
  if (email.empty()) return cfg_.server_base;
  return cfg_.server_base + "|" + AsciiLower(email);
}

Error Engine::Impl::loadToken() {
  std::string email;
  {
    MutexLock g(mu_);
    email = meta_.account_email;
  }
  Result<std::string> token = cfg_.secrets->Get(tokenKey(email));
  if (!token.ok()) return token.error();
  if (token->empty()) return Error::From(secret::kErrNoSavedSignIn);
  MutexLock g(mu_);
  token_ = *token;
  return Error();
}

Result<Engine::Impl::MarkerVerdict> Engine::Impl::checkMarker(int base_files) {
  std::string root, install_id, account, workspace;
  {
    MutexLock g(mu_);
    root = meta_.root;
    install_id = meta_.install_id;
    account = meta_.account_email;
    workspace = meta_.workspace_id;
  }
  using plan::Attention;
  Result<fsx::FileInfo> st = fs_->Lstat(root);
  if (!st.ok()) {
    if (fsx::IsNotExist(st.error())) {
      return MarkerVerdict{Attention::kFolderMissing,
                           "The Pellix Files folder is not there (" + root +
                               "). Nothing has been changed on Pellix Files. Reconnect the drive "
                               "or choose a new folder."};
    }
    return MarkerVerdict{Attention::kFolderMissing, "The Pellix Files folder could not be read: " +
                                                        status::plainErr(st.error())};
  }
  // The sync folder itself being a link (a symbolic link, a junction) is
  // refused before a marker goes through it, as the scan and every local
  // change refuse it: the marker would tie whatever folder it leads to to
  // this account. A link further up the path (a home folder moved to
  // another disk) is the user's own layout and is not looked at.
  if ((st->mode & fsx::kModeSymlink) != 0 || fsx::IsReparsePoint(*st)) {
    return MarkerVerdict{Attention::kFolderMissing,
                         "The Pellix Files folder is a shortcut to another folder (" + root +
                             "). Nothing has been changed on Pellix Files. Choose the folder it "
                             "leads to, or another folder."};
  }
  if (!st->is_dir) {
    return MarkerVerdict{Attention::kFolderMissing,
                         "The Pellix Files folder is a file, not a folder (" + root + ")."};
  }

  std::string path = fsx::JoinPath(root, kMarkerName);
  Result<std::string> data = fsx::ReadRegularFile(*fs_, path, kMarkerLimit);
  if (!data.ok() && !fsx::IsNotExist(data.error())) {
    return MarkerVerdict{Attention::kNotOurFolder,
                         "The marker file in the Pellix Files folder could not be read (" +
                             status::plainErr(data.error()) +
                             "). Nothing has been changed on Pellix Files."};
  }
  auto freshMarker = [&] {
    OrderedJson m = OrderedJson::object();
    m["install_id"] = install_id;
    m["account"] = account;
    m["workspace"] = workspace;
    m["created"] = markerTime(now());
    m["note"] = kMarkerNote;
    return m.dump(2) + "\n";
  };
  if (!data.ok()) {
    if (base_files > 0) {
      return MarkerVerdict{
          Attention::kNotOurFolder,
          "The Pellix Files folder no longer has its marker file, so this may not be the right "
          "folder. Nothing has been changed on Pellix Files. Check " +
              root + " and press Sync again."};
    }
    Error err = placeMarker(*fs_, path, freshMarker(), /*replace=*/false);
    if (fsx::IsExist(err)) {
      return MarkerVerdict{Attention::kNotOurFolder,
                           "The marker file in the Pellix Files folder could not be written. "
                           "Nothing has been changed on Pellix Files."};
    }
    if (!err.ok()) return err;
    (void)fs_->Hide(path);
    return MarkerVerdict{};
  }

  Result<Json> parsed = ParseJson(*data);
  std::string their_install, their_account;
  bool readable = parsed.ok() && parsed->is_object();
  if (readable) {
    const Json& j = *parsed;
    if (auto it = j.find("install_id"); it != j.end() && it->is_string()) {
      their_install = it->get<std::string>();
    }
    if (auto it = j.find("account"); it != j.end() && it->is_string()) {
      their_account = it->get<std::string>();
    }
  }
  if (!readable || their_install.empty()) {
    if (base_files > 0) {
      return MarkerVerdict{Attention::kNotOurFolder,
                           "The marker file in the Pellix Files folder is damaged. Nothing has "
                           "been changed on Pellix Files."};
    }
    // Nothing has been synced into this folder yet, so a marker nobody can
    // read ties it to nothing: it is replaced by this install's own, or the
    // first pass that records a file would find it damaged and stop for
    // good (a marker left half-written by an older version's crash).
    Error err = placeMarker(*fs_, path, freshMarker(), /*replace=*/true);
    if (!err.ok()) return err;
    (void)fs_->Hide(path);
    return MarkerVerdict{};
  }
  if (their_install != install_id) {
    return MarkerVerdict{Attention::kNotOurFolder,
                         "This folder was set up by another Pellix Files install (" +
                             their_account +
                             "). Nothing has been changed. Choose a different folder, or delete " +
                             kMarkerName + " if you are sure this folder is yours."};
  }
  if (!account.empty() && !their_account.empty() && !sameAccount(account, their_account)) {
    return MarkerVerdict{Attention::kWrongAccount, "This folder belongs to " + their_account +
                                                       ", not " + account +
                                                       ". Nothing has been changed."};
  }
  return MarkerVerdict{};
}

Error Engine::Impl::SignIn(const Context& ctx) {
  state::Meta meta;
  {
    MutexLock g(mu_);
    meta = meta_;
  }
  Result<api::SignInResult> res =
      cfg_.sign_in(ctx, cfg_.server_base, cfg_.device_name, cfg_.log);
  if (!res.ok()) return res.error();
  const api::SignInResult& r = *res;

  if (!meta.account_email.empty() && !sameAccount(meta.account_email, r.user_email)) {
    return Error::New(StrFormat(
        "this folder is already syncing %s. Sign in as %s again, or choose an empty folder for %s",
        meta.account_email.c_str(), meta.account_email.c_str(), r.user_email.c_str()));
  }
  if (!meta.workspace_id.empty() && meta.workspace_id != r.workspace_id) {
    return Error::New(
        "this folder is syncing a different workspace. Switch back to that workspace on the "
        "website, or choose an empty folder for this one");
  }
  Error stored = cfg_.secrets->Set(tokenKey(r.user_email), r.access_token);
  if (!stored.ok()) return Error::Wrap(stored, "the sign-in could not be saved");
  PELLIX_RETURN_IF_ERROR(saveMeta([&](state::Meta& m) {
    m.account_email = r.user_email;
    m.workspace_id = r.workspace_id;
    m.paused = false;
    if (!r.device_name.empty()) m.device_name = r.device_name;
  }));
  {
    MutexLock g(mu_);
    token_ = r.access_token;
    client_.reset();
    requestScanLocked();
    cached_fp_.clear();
    cached_rem_.reset();
    status_.account = r.user_email;
    status_.workspace = r.workspace_id;
    status_.paused = false;
  }
  setMessage(plan::State::kStarting, plan::Attention::kNone, "Signed in. Looking at your files…");
  kick();
  return Error();
}

Error Engine::Impl::AdoptSignIn(const Context& ctx, const api::SignInResult& r) {
  if (r.access_token.empty()) return Error::New("that sign-in did not produce a token");
  state::Meta meta;
  bool have_store = false;
  {
    MutexLock g(mu_);
    meta = meta_;
    have_store = store_ != nullptr;
  }
  if (!have_store) {
    PELLIX_RETURN_IF_ERROR(StartIdle(ctx));
    MutexLock g(mu_);
    meta = meta_;
  }
  if (!meta.account_email.empty() && !sameAccount(meta.account_email, r.user_email)) {
    return Error::New(StrFormat("this folder is already syncing %s. Choose an empty folder for %s",
                                meta.account_email.c_str(), r.user_email.c_str()));
  }
  if (!meta.workspace_id.empty() && !r.workspace_id.empty() &&
      meta.workspace_id != r.workspace_id) {
    return Error::New(
        "this folder is syncing a different workspace. Switch back to that workspace on the "
        "website, or choose an empty folder for this one");
  }
  Error stored = cfg_.secrets->Set(tokenKey(r.user_email), r.access_token);
  if (!stored.ok()) return Error::Wrap(stored, "the sign-in could not be saved");
  // A result without a workspace keeps the folder's binding: clearing it
  // would let the next sign-in bind the folder to any workspace.
  std::string workspace = r.workspace_id.empty() ? meta.workspace_id : r.workspace_id;
  PELLIX_RETURN_IF_ERROR(saveMeta([&](state::Meta& m) {
    m.account_email = r.user_email;
    m.workspace_id = workspace;
    m.paused = false;
    if (!r.device_name.empty()) m.device_name = r.device_name;
  }));
  MutexLock g(mu_);
  token_ = r.access_token;
  client_.reset();
  requestScanLocked();
  status_.account = r.user_email;
  status_.workspace = workspace;
  status_.paused = false;
  return Error();
}

Error Engine::Impl::SignOut(const Context& ctx) {
  std::shared_ptr<api::Client> client;
  std::string email;
  {
    MutexLock g(mu_);
    client = client_;
    email = meta_.account_email;
  }
  if (client) {
    Error err = client->Logout(ctx);
    if (!err.ok() && !api::IsFatal(err)) {
      logf("sign-out on the server failed (the local sign-in is removed anyway): %s",
           err.Text().c_str());
    }
  }
  PELLIX_RETURN_IF_ERROR(cfg_.secrets->Delete(tokenKey(email)));
  {
    MutexLock g(mu_);
    client_.reset();
    token_.clear();
    cached_fp_.clear();
    cached_rem_.reset();
    dropBaseLocked();
  }
  setMessage(plan::State::kSignedOut, plan::Attention::kSignedOut,
             "Signed out. Your files are still on this computer; sign in again to keep them in "
             "sync.");
  return Error();
}

}  // namespace pellix::engine
