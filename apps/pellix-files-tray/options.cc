/*
 * Turns the environment and the command line into one Options value, and turns that value back
 * into arguments for a start at sign-in. The kSpecs table drives the environment pass and the
 * usage text, while textField and boolField map an option's name to the member it fills.
 * ParseOptions applies the environment first and the arguments after it, so an argument wins.
 */
#include "options.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "version/version.h"

namespace pellix::trayapp {
namespace {

struct spec {
  const char* name;
  const char* env;
  const char* help;
  // Chooses between boolField and textField in the environment pass. That pass dereferences the
  // result unchecked, so a row with a variable needs its name in the matching lookup.
  bool boolean;
};

const spec kSpecs[] = {
    {"server", "PELLIX_SERVER", "the Pellix Files server to talk to", false},
    {"root", "PELLIX_SYNC_ROOT", "the folder to keep in sync", false},
    {"config-dir", "PELLIX_CONFIG_DIR", "where the sync state and settings live", false},
    {"log", "PELLIX_LOG", "the log file", false},
    {"no-keyring", "PELLIX_NO_KEYRING",
     "keep the sign-in in a protected file instead of the OS credential store", true},
    {"version", nullptr, "print the version and exit", true},
};

std::string* textField(Options& o, std::string_view name) {
  if (name == "server") return &o.server;
  if (name == "root") return &o.root;
  if (name == "config-dir") return &o.config_dir;
  if (name == "log") return &o.log;
  return nullptr;
}

bool* boolField(Options& o, std::string_view name) {
  if (name == "no-keyring") return &o.no_keyring;
  if (name == "version") return &o.version;
  return nullptr;
}

}  // namespace

// Null, as for an unset variable, gives false, and so does an unknown word such as "on". Arguments
// are stricter: "-no-keyring=on" is an error.
bool EnvTrue(const char* value) {
  if (!value) return false;
  std::string v = AsciiLower(value);
  return v == "1" || v == "true" || v == "yes";
}

Result<Options> ParseOptions(const std::vector<std::string>& args, const Getenv& env) {
  Options o;
  o.server = version::kDefaultServer;
  for (const spec& s : kSpecs) {
    if (!s.env) continue;
    // An empty function object counts as no environment at all; calling it would throw.
    const char* v = env ? env(s.env) : nullptr;
    if (!v) continue;
    // An empty PELLIX_SERVER keeps the built-in address; the other text options start out empty
    // anyway.
    if (s.boolean) {
      *boolField(o, s.name) = EnvTrue(v);
    } else if (v[0] != '\0' || std::string_view(s.name) != "server") {
      *textField(o, s.name) = v;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') return Error::New("unexpected argument " + std::string(a));
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string name(a), value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // A boolean never takes the next argument: "-no-keyring false" turns it on, then fails on
    // "false" as an unexpected argument.
    if (bool* b = boolField(o, name)) {
      if (!has_value) {
        *b = true;
      } else if (value == "true" || value == "1") {
        *b = true;
      } else if (value == "false" || value == "0") {
        *b = false;
      } else {
        return Error::New("invalid boolean value " + Quote(value) + " for -" + name);
      }
    } else if (name == "help" || name == "h") {
      o.help = true;
    } else if (std::string* t = textField(o, name)) {
      if (!has_value) {
        if (i + 1 >= args.size()) return Error::New("flag needs an argument: -" + name);
        // The next argument is taken even if it starts with a dash, and the increment keeps the
        // loop from parsing it again.
        value = args[++i];
      }
      *t = value;
    } else {
      return Error::New("flag provided but not defined: -" + name);
    }
  }
  return o;
}

std::string Usage() {
  std::string out = "Usage of pellix-files-tray:\n";
  for (const spec& s : kSpecs) {
    out += std::string("  -") + s.name + (s.boolean ? "" : " string") + "\n    \t" + s.help;
    if (s.env) out += std::string(" (") + s.env + ")";
    out += "\n";
  }
  return out;
}

std::vector<std::string> AutostartArgs(const Options& opts, const std::string& server) {
  std::vector<std::string> out;
  if (server != version::kDefaultServer) out.insert(out.end(), {"-server", server});
  if (!opts.config_dir.empty()) {
    // The start at sign-in runs in another working folder.
    std::error_code ec;
    // The error_code form does not throw; on failure the folder is passed on as it was given.
    std::filesystem::path abs = std::filesystem::absolute(opts.config_dir, ec);
    out.insert(out.end(), {"-config-dir", ec ? opts.config_dir : abs.string()});
  }
  if (opts.no_keyring) out.push_back("-no-keyring");
  return out;
}

}  // namespace pellix::trayapp
