/*
 * Joins the fixed version, the build commit and the system's names into the version line and the
 * User-Agent. System and Toolchain are defined once per platform, in a source file of their own.
 */
#include "version/version.h"

#include "base/text.h"
#include "version/build_info.h"

namespace pellix::version {

std::string Commit() { return kBuildCommit; }
std::string Processor() { return "amd64"; }

std::string FullWith(const std::string& commit, const std::string& system,
                     const std::string& processor, const std::string& toolchain) {
  std::string out = std::string("pellix-files ") + kVersion;
  if (!commit.empty()) out += " (" + commit + ")";
  out += " " + system + "/" + processor + " " + toolchain;
  return out;
}

std::string Full() { return FullWith(Commit(), System(), Processor(), Toolchain()); }

std::string UserAgent() {
  // The temporary strings live until the call ends, so their c_str() pointers stay valid.
  return StrFormat("PellixFilesDesktop/%s (%s; %s)", kVersion, System().c_str(), Processor().c_str());
}

}  // namespace pellix::version
