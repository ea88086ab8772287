// The shared part of the executor's test fixtures (see exec_fixture_test_util.h).
#include "exec/exec_fixture_test_util.h"

#include <algorithm>

#include "exec/test_env_test_util.h"
#include "fsx/fs.h"
#include "pathx/path.h"

namespace pellix::exec::testing {

// Gives each test a fresh folder, store, base and clock, and runs sync passes over them. A pass
// scans the folder, fetches the server's tree and plans from both against base_; an Executor then
// carries the plan out with the same tree. Runs also update base_, so a pass plans from what the
// one before it recorded. SetUp has to come first, since fs_, root_ and store_ are set there.
void ExecFixture::SetUp() {
  (void)PrivateDataHome();
  fs_ = &fsx::RealFs();
  base_ = state::Base{};
  logs_.clear();
  tmp_ = std::make_unique<testsupport::TempDir>();
  dir_ = tmp_->Path();
  root_ = fsx::JoinPath(dir_, "Pellix Files");
  ASSERT_TRUE(fs_->MkdirAll(root_, 0755).ok());
  auto st = state::Store::Open(fsx::JoinPath(fsx::JoinPath(dir_, "settings"), "sync.db"));
  ASSERT_TRUE(st.ok()) << st.error().Text();
  store_ = std::move(st->store);
  clock_.Set(std::chrono::system_clock::now() + std::chrono::hours(1));
}

void ExecFixture::TearDown() {
  // The database lies inside the temporary folder, so the store is closed and dropped before the
  // folder goes. store_ is null when SetUp stopped early.
  if (store_) (void)store_->Close();
  store_.reset();
  tmp_.reset();
}

Settings ExecFixture::settings() {
  Settings s;
  s.fs = fs_;
  s.client = &Remote();
  s.store = store_.get();
  s.root = root_;
  // Fixed like the date below, and the same in makePlan, so a test can spell out the name of a
  // conflicted copy.
  s.computer = "LAPTOP";
  s.date = "2024-05-01";
  s.now = &clock_;
  s.log = [this](const std::string& line) {
    std::lock_guard<std::mutex> g(log_mu_);
    logs_.push_back(line);
  };
  return s;
}

plan::Plan ExecFixture::makePlan(plan::LocalSnapshot* local_out, plan::RemoteSnapshot* remote_out) {
  auto local = plan::Scan(Context::Background(), *fs_, root_, plan::ScanOptions{});
  EXPECT_TRUE(local.ok()) << local.error().Text();
  auto tree = Remote().SyncTree(Context::Background(), "");
  EXPECT_TRUE(tree.ok()) << tree.error().Text();
  if (!local.ok() || !tree.ok()) return plan::Plan{};
  plan::RemoteSnapshot remote = plan::BuildRemote(*tree, fs_->OS());
  plan::PlanOptions opts;
  opts.os = fs_->OS();
  opts.computer = "LAPTOP";
  opts.date = "2024-05-01";
  plan::Plan p = plan::MakePlan(*local, remote, base_, opts);
  if (local_out) *local_out = std::move(*local);
  if (remote_out) *remote_out = std::move(remote);
  return p;
}

PassOutcome ExecFixture::Pass(const std::function<void()>& before_run,
                           const std::function<void(Settings&)>& tweak) {
  PassOutcome out;
  plan::RemoteSnapshot remote;
  out.plan = makePlan(nullptr, &remote);
  if (before_run) before_run();
  Settings s = settings();
  if (tweak) tweak(s);
  Executor ex(s);
  auto rec = ex.RecoverStaging(Context::Background());
  EXPECT_TRUE(rec.ok()) << rec.error().Text();
  out.recovered = rec.ok() ? *rec : 0;
  // Runs with the snapshot the plan was made from, so what before_run changed on the server is not
  // in it.
  out.result = ex.Run(Context::Background(), out.plan, remote, base_);
  return out;
}

RunResult ExecFixture::RunOps(std::vector<plan::Op> ops, const std::function<void(Settings&)>& tweak) {
  plan::RemoteSnapshot remote;
  (void)makePlan(nullptr, &remote);
  plan::Plan p;
  for (plan::Op& op : ops) {
    if (op.phase == plan::OpPhase::kNone) op.phase = plan::Phase(op.kind);
  }
  // Stable, so operations of one phase keep the order the caller gave them.
  std::stable_sort(ops.begin(), ops.end(),
                   [](const plan::Op& a, const plan::Op& b) { return a.phase < b.phase; });
  p.ops = std::move(ops);
  Settings s = settings();
  if (tweak) tweak(s);
  Executor ex(s);
  return ex.Run(Context::Background(), p, remote, base_);
}

bool ExecFixture::Settle(int limit) {
  for (int i = 0; i < limit; ++i) {
    PassOutcome o = Pass();
    // A pass that did work is not settled itself; a later empty plan has to confirm it. Work done
    // in the fourth pass of four is judged by the extra plan after the loop.
    if (!o.plan.Work() && o.result.failed == 0) return true;
  }
  return !makePlan().Work();
}

std::string ExecFixture::Abs(const std::string& path) const { return fsx::AbsOf(root_, path); }

void ExecFixture::WriteLocal(const std::string& path, const std::string& content, int64_t age_seconds) {
  std::string abs = Abs(path);
  ASSERT_TRUE(fs_->MkdirAll(fsx::ParentDir(abs), 0755).ok());
  (void)fs_->Remove(abs);
  // The old file is removed first, so writing a path again makes a new file instead of changing
  // the old one in place.
  auto f = fs_->CreateExcl(abs, 0644);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_TRUE((*f)->Write(content).ok());
  ASSERT_TRUE((*f)->Close().ok());
  // Whole seconds in the past, so each write of a test has its own time.
  auto t = std::chrono::system_clock::now() - std::chrono::seconds(age_seconds);
  t = std::chrono::time_point_cast<std::chrono::seconds>(t);
  ASSERT_TRUE(fs_->Chtimes(abs, t).ok());
}

std::string ExecFixture::ReadLocal(const std::string& path) const {
  auto f = fs_->Open(Abs(path));
  if (!f.ok()) return "<missing>";
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = (*f)->Read(std::span<char>(buf, sizeof buf));
    // Only an error leaves the loop, so the end of the file has to arrive as one; a read that
    // fails midway returns the part read so far.
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

bool ExecFixture::LocalExists(const std::string& path) const { return fs_->Lstat(Abs(path)).ok(); }

std::vector<std::string> ExecFixture::LocalNames(const std::string& path) const {
  std::vector<std::string> out;
  auto list = fs_->ReadDir(path.empty() ? root_ : Abs(path));
  // A folder that cannot be read looks the same as an empty one.
  if (!list.ok()) return out;
  for (const auto& e : *list) out.push_back(e.name);
  return out;
}

state::Base ExecFixture::StoredBase() {
  auto m = store_->LoadBase();
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? std::move(*m) : state::Base{};
}

}  // namespace pellix::exec::testing
