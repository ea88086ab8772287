// The executor's test fixture (see exec_test_util.h).
#include "exec/exec_test_util.h"

#include <algorithm>

#include "exec/test_env_test_util.h"
#include "fsx/fs.h"
#include "pathx/path.h"

namespace pellix::exec::testing {

using localserver::testing::AdminItem;
using localserver::testing::AdminTree;
using localserver::testing::ServerProcess;
using localserver::testing::StartOptions;

ServerProcess* ExecTest::server_ = nullptr;
std::string* ExecTest::start_error_ = nullptr;

void ExecTest::SetUpTestSuite() {
  if (server_ != nullptr) return;
  (void)PrivateDataHome();
  StartOptions o;
  o.args = {"--chunk-size=65536"};
  auto s = ServerProcess::Start(o);
  if (s.ok()) {
    server_ = s->release();
  } else {
    start_error_ = new std::string(s.error().Text());
  }
}

void ExecTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
  delete start_error_;
  start_error_ = nullptr;
}

void ExecTest::SetUp() {
  if (server_ == nullptr) GTEST_SKIP() << "no local server: " << (start_error_ ? *start_error_ : "");
  auto a = server_->CreateUser("", -1, true);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  acct_ = *a;
  fs_ = &fsx::RealFs();
  base_ = state::Base{};
  logs_.clear();
  dir_ = MakeTempDir();
  root_ = fsx::JoinPath(dir_, "Pellix Files");
  ASSERT_TRUE(fs_->MkdirAll(root_, 0755).ok());
  auto st = state::Store::Open(fsx::JoinPath(fsx::JoinPath(dir_, "settings"), "sync.db"));
  ASSERT_TRUE(st.ok()) << st.error().Text();
  store_ = std::move(st->store);
  client_ = newClient();
  clock_.Set(std::chrono::system_clock::now() + std::chrono::hours(1));
}

void ExecTest::TearDown() {
  if (store_) (void)store_->Close();
  store_.reset();
  if (!dir_.empty()) (void)fsx::RealFs().RemoveAll(dir_);
}

std::unique_ptr<api::HTTP> ExecTest::newClient(int max_retries) {
  api::HTTPOptions o;
  o.base = server_->url();
  o.token = std::make_shared<api::StaticToken>(acct_.token);
  o.workspace_id = acct_.workspace_id;
  o.max_retries = max_retries;
  // Back-off waits would only slow the tests down.
  o.sleep = [](const Context&, std::chrono::nanoseconds) { return Error(); };
  auto h = api::New(std::move(o));
  EXPECT_TRUE(h.ok()) << h.error().Text();
  return std::move(*h);
}

Settings ExecTest::settings() {
  Settings s;
  s.fs = fs_;
  s.client = client_.get();
  s.store = store_.get();
  s.root = root_;
  s.computer = "LAPTOP";
  s.date = "2024-05-01";
  s.now = &clock_;
  s.log = [this](const std::string& line) {
    std::lock_guard<std::mutex> g(log_mu_);
    logs_.push_back(line);
  };
  return s;
}

plan::Plan ExecTest::makePlan(plan::LocalSnapshot* local_out, plan::RemoteSnapshot* remote_out) {
  auto local = plan::Scan(Context::Background(), *fs_, root_, plan::ScanOptions{});
  EXPECT_TRUE(local.ok()) << local.error().Text();
  auto tree = client_->SyncTree(Context::Background(), "");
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

PassOutcome ExecTest::Pass(const std::function<void()>& before_run,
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
  out.result = ex.Run(Context::Background(), out.plan, remote, base_);
  return out;
}

RunResult ExecTest::RunOps(std::vector<plan::Op> ops, const std::function<void(Settings&)>& tweak) {
  plan::RemoteSnapshot remote;
  (void)makePlan(nullptr, &remote);
  plan::Plan p;
  for (plan::Op& op : ops) {
    if (op.phase == plan::OpPhase::kNone) op.phase = plan::Phase(op.kind);
  }
  std::stable_sort(ops.begin(), ops.end(),
                   [](const plan::Op& a, const plan::Op& b) { return a.phase < b.phase; });
  p.ops = std::move(ops);
  Settings s = settings();
  if (tweak) tweak(s);
  Executor ex(s);
  return ex.Run(Context::Background(), p, remote, base_);
}

bool ExecTest::Settle(int limit) {
  for (int i = 0; i < limit; ++i) {
    PassOutcome o = Pass();
    if (!o.plan.Work() && o.result.failed == 0) return true;
  }
  return !makePlan().Work();
}

std::string ExecTest::Abs(const std::string& path) const { return plan::AbsOf(root_, path); }

void ExecTest::WriteLocal(const std::string& path, const std::string& content, int64_t age_seconds) {
  std::string abs = Abs(path);
  ASSERT_TRUE(fs_->MkdirAll(fsx::ParentDir(abs), 0755).ok());
  (void)fs_->Remove(abs);
  auto f = fs_->CreateExcl(abs, 0644);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_TRUE((*f)->Write(content).ok());
  ASSERT_TRUE((*f)->Close().ok());
  // Whole seconds in the past, so each write of a test has its own time.
  auto t = std::chrono::system_clock::now() - std::chrono::seconds(age_seconds);
  t = std::chrono::time_point_cast<std::chrono::seconds>(t);
  ASSERT_TRUE(fs_->Chtimes(abs, t).ok());
}

std::string ExecTest::ReadLocal(const std::string& path) const {
  auto f = fs_->Open(Abs(path));
  if (!f.ok()) return "<missing>";
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = (*f)->Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) break;
    out.append(buf, *n);
  }
  return out;
}

bool ExecTest::LocalExists(const std::string& path) const { return fs_->Lstat(Abs(path)).ok(); }

std::vector<std::string> ExecTest::LocalNames(const std::string& path) const {
  std::vector<std::string> out;
  auto list = fs_->ReadDir(path.empty() ? root_ : Abs(path));
  if (!list.ok()) return out;
  for (const auto& e : *list) out.push_back(e.name);
  return out;
}

std::string ExecTest::PutRemote(const std::string& path, const std::string& content, int64_t mtime_ms) {
  auto id = server_->PutFile(acct_.workspace_id, path, content, mtime_ms);
  EXPECT_TRUE(id.ok()) << id.error().Text();
  return id.ok() ? *id : std::string();
}

AdminTree ExecTest::RemoteTree() {
  auto t = server_->Tree(acct_.workspace_id);
  EXPECT_TRUE(t.ok()) << t.error().Text();
  return t.ok() ? *t : AdminTree{};
}

const AdminItem* ExecTest::RemoteItem(const AdminTree& t, const std::string& path) {
  return t.Find(path);
}

state::Base ExecTest::StoredBase() {
  auto m = store_->LoadBase();
  EXPECT_TRUE(m.ok()) << m.error().Text();
  return m.ok() ? std::move(*m) : state::Base{};
}

}  // namespace pellix::exec::testing
