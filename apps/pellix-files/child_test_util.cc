/*
 * Turns a program, its arguments and its variables into one set of child options, then runs the
 * child to its end or leaves it in the background. Both routes build on the same options, so
 * foreground and background children see the same kind of environment.
 */
#include "child_test_util.h"

namespace pellix::cli::testing {
namespace {

testsupport::ChildOptions options(const std::string& program, const std::vector<std::string>& args,
                                  const EnvVars& env, const std::vector<std::string>& unset) {
  testsupport::ChildOptions o;
  o.args = {program};
  o.args.insert(o.args.end(), args.begin(), args.end());
  // Keeps PELLIX_* settings of the shell that runs the tests out of the child; those a test wants
  // come in through env.
  o.drop_pellix = true;
  o.unset = unset;
  o.env = env;
  return o;
}

}  // namespace

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const EnvVars& env, const std::vector<std::string>& unset) {
  testsupport::ChildRun run = testsupport::RunChild(options(program, args, env, unset));
  return ChildResult{run.exit_code, std::move(run.out), std::move(run.err), std::move(run.failure)};
}

std::unique_ptr<BackgroundChild> BackgroundChild::Start(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const EnvVars& env,
                                                        const std::string& output_file,
                                                        std::string* failure) {
  testsupport::ChildOptions o = options(program, args, env, {});
  o.output = testsupport::ChildOptions::Output::kTruncateFile;
  o.output_file = output_file;
  Result<std::unique_ptr<testsupport::Child>> child = testsupport::Child::Start(o);
  // failure is written only here, so after a successful start it keeps what the caller had in it.
  if (!child.ok()) {
    *failure = child.error().Text();
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<BackgroundChild>(new BackgroundChild(std::move(*child)));
}

int BackgroundChild::Wait(std::chrono::milliseconds limit) { return child_->Wait(limit).value_or(-1); }

}  // namespace pellix::cli::testing
