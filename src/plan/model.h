// The planner's side of the operation kinds (their execution phases) and
// the executor's progress report. The reporting records themselves (Status,
// Problem, Activity, ...) are the status model shared with the front ends
// (status/status.h); the sync core names them here as its own. Plain
// values; copy them freely between threads.
#ifndef PELLIX_PLAN_MODEL_H_
#define PELLIX_PLAN_MODEL_H_

#include <cstdint>
#include <string>

#include "status/status.h"

namespace pellix::plan {

using status::ActivitiesFromJson;
using status::Activity;
using status::ActivityFromJson;
using status::ActivityWords;
using status::Attention;
using status::Folder;
using status::FolderFromJson;
using status::FoldersFromJson;
using status::FormatTime;
using status::OpKind;
using status::ParseAttention;
using status::ParseProblemKind;
using status::ParseState;
using status::ParseTime;
using status::Problem;
using status::ProblemFromJson;
using status::ProblemKind;
using status::ProblemsFromJson;
using status::sortProblems;
using status::State;
using status::Status;
using status::StatusFromJson;
using status::String;
using status::TimePoint;
using status::ToJson;
using status::ToString;
using status::Transfer;
using status::TransferFromJson;

// Execution phase of an operation: lower phases run first, and every
// operation of one phase may start once the phases before it have finished.
// The values are fixed; the executor orders and dispatches on them.
enum class OpPhase : uint8_t {
  kNone = 0,          // not set (an Op added with it takes its kind's phase)
  kCaseClash = 1,     // server siblings whose names differ only in case
  kMakeRoom = 2,      // a file moved out of the way of a folder of its name
  kLocalMkdir = 3,
  kRemoteMkdir = 4,
  kMove = 5,          // moves and renames on either side
  kTransfer = 6,      // uploads, downloads and comparisons
  kLocalTrash = 7,
  kRemoteDelete = 8,
  kRecord = 9,        // base-only changes (kAdopt, kForget)
};
// The phase of a kind; kNone for values outside 1..13.
OpPhase Phase(OpKind k);
// Phases whose operations run deepest path first (trash and remote deletes).
bool DeepestFirst(OpPhase phase);
// OpAdopt and OpForget change nothing on either side: not pending work, no
// Activity.
bool ChangesNothing(OpKind k);

// What the executor reports while it moves bytes; not written as JSON.
struct Progress {
  std::string path;
  OpKind kind = OpKind::kNone;
  int64_t done = 0;
  int64_t total = 0;
};
// The Transfer shown for a progress report (up exactly for uploads).
Transfer ToTransfer(const Progress& p);

}  // namespace pellix::plan

#endif  // PELLIX_PLAN_MODEL_H_
