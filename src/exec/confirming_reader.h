// ConfirmingReader: the server versions that replacing uploads depend on.
// The server replaces a file in place by its id and cannot be told "only if
// it still holds the version I saw", so before a replacing upload completes,
// a tree read begun after the upload asked confirms that the file is still
// the version the plan saw.
//
// Reads are shared, one at a time: every upload that asks while one is
// gathered or under way waits for the next, which serves them all. Each
// read offers the fingerprint of the newest tree seen, so a quiet server
// answers "unchanged". The reads are made on one thread of the reader's own,
// started by the first and stopped by Stop or the destructor. Every other
// tree read of the run reports what it found (BeginRead, NoteTree), which
// brings the versions up to date too.
//
// Thread-safe. The client must outlive the reader.
#ifndef PELLIX_EXEC_CONFIRMING_READER_H_
#define PELLIX_EXEC_CONFIRMING_READER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "exec/transfer_slots.h"
#include "plan/plan.h"
#include "plan/remote.h"

namespace pellix::exec {

class ConfirmingReader {
 public:
  explicit ConfirmingReader(api::Client* client) : client_(client) {}
  ~ConfirmingReader() { Stop(); }
  ConfirmingReader(const ConfirmingReader&) = delete;
  ConfirmingReader& operator=(const ConfirmingReader&) = delete;

  // Starts a run: the versions the plan's replacing uploads expect, as its
  // snapshot gave them.
  void Watch(const plan::Plan& plan, const plan::RemoteSnapshot& remote);
  // Numbers a tree read about to start.
  uint64_t BeginRead();
  // Records what read `seq`, which offered fingerprint `sent`, found.
  void NoteTree(uint64_t seq, const std::string& sent, const api::Tree& tree);
  // Whether the file op replaces is still the version the plan saw, by a
  // read that began after this call; true for an operation that replaces
  // nothing or a file the plan did not name. While it waits, the calling
  // transfer gives its slot up.
  pellix::Result<bool> Confirm(const Context& ctx, const plan::Op& op, Slot& slot);
  // Stops the reading thread; a later read starts it again.
  void Stop();

 private:
  // A server file's version as the newest tree read saw it.
  struct RemoteVersion {
    bool present = true;
    bool is_dir = false;
    int64_t size = 0;
    int64_t mtime_ms = 0;
    std::string sha;
  };

  void readLoop(std::stop_token stop);

  api::Client* const client_;
  // Guards the members below; never held across a server call. A plain
  // mutex: Context's waits take one.
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t reads_started_ PELLIX_GUARDED_BY(mu_) = 0;
  // The read that `versions_` and `known_fp_` come from (or that found them
  // unchanged); 0 for the plan's snapshot.
  uint64_t versions_seq_ PELLIX_GUARDED_BY(mu_) = 0;
  std::string known_fp_ PELLIX_GUARDED_BY(mu_);
  // The server files the plan's uploads replace, by id.
  std::unordered_map<std::string, RemoteVersion> versions_ PELLIX_GUARDED_BY(mu_);
  // A confirming read is being gathered or is under way.
  bool busy_ PELLIX_GUARDED_BY(mu_) = false;
  int waiting_ PELLIX_GUARDED_BY(mu_) = 0;  // uploads waiting for a confirming read
  std::chrono::steady_clock::duration last_read_ PELLIX_GUARDED_BY(mu_){};
  // The confirming read to make, for the reader thread: its number, the
  // fingerprint it offers and the context of the upload that asked.
  bool read_posted_ PELLIX_GUARDED_BY(mu_) = false;
  uint64_t read_seq_ PELLIX_GUARDED_BY(mu_) = 0;
  std::string read_sent_ PELLIX_GUARDED_BY(mu_);
  std::optional<Context> read_ctx_ PELLIX_GUARDED_BY(mu_);
  uint64_t err_seq_ PELLIX_GUARDED_BY(mu_) = 0;  // the last confirming read that failed
  Error err_ PELLIX_GUARDED_BY(mu_);
  // Makes the confirming reads, all on one thread: a tree answer is large,
  // and were every worker to decode one in its turn, each would keep a heap
  // of that size. Declared last, so it stops before the members it uses go.
  std::jthread reader_;
};

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_CONFIRMING_READER_H_
