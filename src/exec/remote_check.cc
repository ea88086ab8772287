// The check before a replacing upload completes. An upload that replaces a
// file names it by id, and the server puts the new content in place
// whatever it holds by then: were another device's edit to land while this
// computer's upload ran, completing the upload would remove that edit from
// everywhere. So the completion waits for a tree read that began after it
// asked (ConfirmingReader), and goes ahead only when the file is still the
// version the plan saw. The tree reads that settle lost answers
// (freshTree) keep the same record.
#include "exec/executor_internal.h"

namespace pellix::exec {

Error Uploads::confirmReplaced(const Context& ctx, const plan::Op& op, Slot& slot) {
  PELLIX_ASSIGN_OR_RETURN(bool same, run_.reader_.Confirm(ctx, op, slot));
  if (same) return Error();
  run_.logf("not replacing " + op.path + ": it changed on Pellix Files during the upload");
  run_.addProblem(plan::Problem{op.path, plan::ProblemKind::kSkipped,
                           "This file changed on Pellix Files while your version was being "
                           "uploaded, so it was not replaced. Both versions will be kept.",
                           true});
  return Error::From(kErrSkipped);
}

}  // namespace pellix::exec
