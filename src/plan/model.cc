#include "plan/model.h"

#include <array>

namespace pellix::plan {
namespace {

// By kind value, as status.h numbers the kinds.
constexpr std::array<OpPhase, 14> kPhases = {
    OpPhase::kNone,       // none
    OpPhase::kMove,       // rename on Pellix
    OpPhase::kMove,       // move on Pellix
    OpPhase::kRemoteMkdir,
    OpPhase::kRemoteDelete,
    OpPhase::kTransfer,   // upload
    OpPhase::kLocalMkdir,
    OpPhase::kMove,       // move locally
    OpPhase::kLocalTrash,
    OpPhase::kTransfer,   // download
    OpPhase::kTransfer,   // compare and keep both if they differ
    OpPhase::kMakeRoom,   // keep a conflicted copy
    OpPhase::kRecord,     // already in sync
    OpPhase::kRecord,     // forget
};

}  // namespace

OpPhase Phase(OpKind k) {
  size_t i = static_cast<size_t>(k);
  return i < kPhases.size() ? kPhases[i] : OpPhase::kNone;
}

bool DeepestFirst(OpPhase phase) {
  return phase == OpPhase::kLocalTrash || phase == OpPhase::kRemoteDelete;
}

bool ChangesNothing(OpKind k) { return k == OpKind::kAdopt || k == OpKind::kForget; }

Transfer ToTransfer(const Progress& p) {
  return Transfer{p.path, p.kind == OpKind::kUpload, p.done, p.total};
}

}  // namespace pellix::plan
