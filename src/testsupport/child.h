// Child processes for tests: a program started with a chosen environment and
// output, waited for with a time limit, killed as a crash would kill it. One
// implementation per system (child_posix.cc, child_win.cc).
//
// A Child is used from one thread at a time.
#ifndef PELLIX_TESTSUPPORT_CHILD_H_
#define PELLIX_TESTSUPPORT_CHILD_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pellix::testsupport {

struct ChildOptions {
  // args[0] is the program's path; on POSIX a bare name (no '/') is looked
  // up on the search path.
  std::vector<std::string> args;
  // The child's environment is this process's, without every PELLIX_*
  // variable when drop_pellix is set and without the names in `unset`, plus
  // `env` (a name there replaces an inherited one). Names compare as the
  // system compares them (regardless of case on Windows).
  bool drop_pellix = false;
  std::vector<std::string> unset;
  std::vector<std::pair<std::string, std::string>> env;
  // Where the standard streams go. kInherit: the child shares this
  // process's. Otherwise standard input is empty and output and error go,
  // both, nowhere (kNull), to the end of output_file (kAppendFile) or to it
  // made empty first (kTruncateFile), or are kept for Out and Err
  // (kCapture).
  enum class Output { kInherit, kNull, kAppendFile, kTruncateFile, kCapture };
  Output output = Output::kInherit;
  std::string output_file;
  // POSIX only (Start fails elsewhere): a pipe from the child to this
  // process, read with ReadReport, as the child's descriptor 3 (kFd3) or as
  // its standard output (kStdout, in place of where `output` would send
  // it); the way a program says it is ready or where it listens.
  enum class Report { kNone, kFd3, kStdout };
  Report report = Report::kNone;
  // POSIX: the child is sent SIGTERM when this process ends, even when it
  // is killed, so a helper (a bus, a display server) never outlives the
  // test. Windows: no effect.
  bool end_with_parent = false;
};

class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const ChildOptions& options);
  // Kills the program if it still runs.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits up to `limit` for the program to end: its exit code, -1 when it
  // was killed (by Kill or a signal), nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Ends the program at once, as a crash or a power cut would: none of its
  // own clean-up runs (SIGKILL; TerminateProcess). Returns once it is gone
  // and its files are closed.
  void Kill();
  // Asks the program to stop as Ctrl+C would; false where a single process
  // cannot be asked (on Windows Ctrl+C goes to a whole console group).
  bool Interrupt();
  static bool InterruptSupported();
  // Asks the program to end (SIGTERM); false on Windows, which has no such
  // request for a console program.
  bool Terminate();
  // What the child wrote to its report pipe up to and including the first
  // `until`, or all it wrote before closing the pipe or before `limit`
  // passed.
  std::string ReadReport(char until, std::chrono::milliseconds limit);
  // Closes this end of the report pipe once nothing more is wanted from it:
  // the child's later writes there fail instead of filling the pipe.
  void CloseReport();

  // What the program wrote (kCapture), whole once Wait returned its end.
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  struct Impl;
  Child();

  std::unique_ptr<Impl> impl_;
  std::string out_;
  std::string err_;
};

// How a program run to its end went.
struct ChildRun {
  int exit_code = -1;
  std::string out;      // standard output, bytes as written
  std::string err;      // standard error
  std::string failure;  // why the program did not run to its end; empty when it did
};

// Runs a program with its output kept (options.output is ignored) and waits
// up to `limit` for it to end; a program still running then is killed and
// reported as a failure.
ChildRun RunChild(const ChildOptions& options,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// The path of the running test program, to start a copy of it.
std::string SelfProgram();

namespace detail {

// The environment for a child ("NAME=value" entries) from the parent's.
// Entries that start with '=' (Windows' per-drive folders) keep that '='
// in their name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& parent,
                                          const ChildOptions& options, bool ignore_case);

}  // namespace detail
}  // namespace pellix::testsupport

#endif  // PELLIX_TESTSUPPORT_CHILD_H_
