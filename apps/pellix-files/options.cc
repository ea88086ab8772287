/*
 * Turns a command's arguments and the environment into settings, and builds the help texts.
 * parseCommandLine registers options on an OptionParser, each with a pointer to its target and a
 * default that may come from the environment. Parse then overwrites the targets of the options it
 * meets and keeps the remaining arguments. A failure becomes exit code 2 with the option listing
 * as error output. The general usage text is built separately, from fixed tables.
 */
#include "options.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "version/version.h"

namespace pellix::cli {

// Accepts three spellings in any letter case. Everything else is false, including the empty
// string, "on" and values with blanks around them.
bool envBool(std::string_view value) {
  std::string v = AsciiLower(value);
  return v == "1" || v == "true" || v == "yes";
}

// An empty variable counts as unset, so it selects the default and cannot blank the address.
std::string updateURL(const EnvLookup& env) {
  std::string u = env("PELLIX_UPDATE_URL");
  return u.empty() ? std::string(version::kDefaultUpdateURL) : u;
}

// Blanks go first, so that slashes before them are found: " host// " becomes "host". Input of
// slashes alone becomes empty.
std::string cleanServer(std::string_view server) {
  std::string_view s = TrimSpace(server);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

namespace {

struct UsageLine {
  const char* left;
  const char* description;  // nullptr: the line has none
};

constexpr UsageLine kCommandLines[] = {
    {"pellix-files run", "keep the folder in sync (the daemon)"},
    {"pellix-files signin [--code CODE]", "sign in through the browser, or with a pairing code"},
    {"pellix-files signout", nullptr},
    {"pellix-files status [--json]", nullptr},
    {"pellix-files sync", "look for changes now"},
    {"pellix-files pause | resume", nullptr},
    {"pellix-files problems", "what is not syncing, and why"},
    {"pellix-files activity", "what changed recently"},
    {"pellix-files folders", "selective sync: what is ticked"},
    {"pellix-files select FOLDER", "sync a folder again"},
    {"pellix-files deselect FOLDER", "stop syncing a folder"},
    {"pellix-files holds remove|keep", "answer the \"N files disappeared\" question"},
    {"pellix-files where", "print the folder, config, log and state locations"},
    {"pellix-files --version", nullptr},
};

constexpr UsageLine kOptionLines[] = {
    {"--server URL", "the server to talk to (env PELLIX_SERVER)"},
    {"--root PATH", "the folder to sync (env PELLIX_SYNC_ROOT)"},
    {"--config-dir PATH", "where settings and the sync state live (env PELLIX_CONFIG_DIR)"},
    {"--log PATH", "the log file (env PELLIX_LOG)"},
    {"--no-keyring", "keep the sign-in in a protected file, not the OS credential store"},
    {"-v", "also print the log to the terminal"},
    {"--json", "machine-readable output"},
};

// One block of the usage text: every line indented by two blanks, and the
// descriptions in one column three blanks after the longest line that has
// one.
template <size_t N>
void appendBlock(std::string& out, const UsageLine (&lines)[N]) {
  size_t width = 0;
  for (const UsageLine& l : lines) {
    if (l.description) width = std::max(width, std::string_view(l.left).size());
  }
  for (const UsageLine& l : lines) {
    out += "  ";
    out += l.left;
    if (l.description) {
      // Cannot underflow, since width is the maximum over these same lines. In the command block
      // it is 33, from the signin line, so the 16 characters of "pellix-files run" are followed by
      // 20 blanks.
      out.append(width - std::string_view(l.left).size() + 3, ' ');
      out += l.description;
    }
    out += '\n';
  }
}

std::string buildUsage() {
  std::string out = "pellix-files \u2014 keep a folder in sync with Pellix Files\n\n";
  appendBlock(out, kCommandLines);
  out += "\nOptions (any command):\n";
  appendBlock(out, kOptionLines);
  return out;
}

// Messages show this form whatever was typed: Parse takes one or two dashes for any name, so an
// unknown "-foo" is reported as "--foo".
std::string dashed(std::string_view name) {
  return (name.size() == 1 ? "-" : "--") + std::string(name);
}

// Takes exactly these spellings, unlike envBool: "yes" and "tRUE" fail. On failure *out is left as
// it was.
bool parseBoolValue(std::string_view v, bool* out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    // An assignment, not a comparison: it stores true and returns it as the success result.
    if (v == t) return *out = true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

const std::string& usageText() {
  // Built on the first call; the returned reference stays valid until the program's statics are
  // destroyed.
  static const std::string text = buildUsage();
  return text;
}

// Writes the default at once, so an option that is not given needs no further step. The target
// pointer is kept, so the target must outlive Parse.
void OptionParser::Text(std::string name, std::string placeholder, std::string* target,
                        std::string def, std::string help) {
  *target = def;
  Option o;
  o.name = std::move(name);
  o.placeholder = std::move(placeholder);
  o.text = target;
  o.def = std::move(def);
  o.help = std::move(help);
  options_.push_back(std::move(o));
}

void OptionParser::Flag(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  Option o;
  o.name = std::move(name);
  o.flag = target;
  // An empty default makes Listing leave out the "(default ...)" note for flags that start false.
  o.def = def ? "true" : "";
  o.help = std::move(help);
  options_.push_back(std::move(o));
}

// The pointer refers into options_, so registering another option may invalidate it.
const OptionParser::Option* OptionParser::find(std::string_view name) const {
  for (const Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Options end at the first positional argument: "-v Docs --json" sets v and leaves "Docs" and
// "--json" in rest_. A repeated option keeps its last value. On an error, options already read
// stay stored and rest_ is empty.
Error OptionParser::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    // A lone "-" is a positional argument, as is anything without a dash.
    if (s.size() < 2 || s[0] != '-') break;
    std::string_view name = s.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
      name.remove_prefix(1);
    }
    // One or two dashes are gone by now, so this refuses "---x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error::New(StrFormat("bad option syntax: %s", args[i].c_str()));
    }
    bool has_value = false;
    std::string_view value;
    // Only the first "=" splits, so "--code=a=b" has the value "a=b". has_value tells "--log=", an
    // empty value, from "--log", which takes the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* o = find(name);
    if (!o) {
      // Checked after the lookup, so a registered option named h or help would win.
      if (name == "h" || name == "help") return Error::From(kErrHelp);
      return Error::New(StrFormat("unknown option: %s", dashed(name).c_str()));
    }
    // A flag never consumes the next argument: in "--json false" the second word ends the options
    // and is positional.
    if (o->flag) {
      bool v = true;
      if (has_value && !parseBoolValue(value, &v)) {
        return Error::New(StrFormat("invalid value %s for option %s: it takes no value, or true or false",
                                    Quote(value).c_str(), dashed(name).c_str()));
      }
      *o->flag = v;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return Error::New(StrFormat("option %s needs a value", dashed(name).c_str()));
      }
      // Taken even if it starts with a dash: "--root --json" sets root to "--json".
      value = args[++i];
    }
    *o->text = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

std::string OptionParser::Listing() const {
  std::string out = StrFormat("Usage of %s:\n", name_.c_str());
  for (const Option& o : options_) {
    out += "  " + dashed(o.name);
    if (!o.placeholder.empty()) out += " " + o.placeholder;
    out += "\n        " + o.help;
    // Text defaults are quoted, flag defaults are shown bare.
    if (!o.def.empty()) out += " (default " + (o.text ? Quote(o.def) : o.def) + ")";
    out += '\n';
  }
  return out;
}

// A value on the command line beats the environment, which beats the built-in default, because the
// environment only supplies defaults here.
ParsedCommandLine parseCommandLine(const std::string& command,
                                   const std::vector<std::string>& args,
                                   const EnvLookup& env) {
  ParsedCommandLine r;
  Globals& g = r.globals;
  auto env_or = [&](const char* name, std::string def) {
    std::string v = env(name);
    return v.empty() ? def : v;
  };
  OptionParser p("pellix-files " + command);
  p.Text("server", "URL", &g.server, env_or("PELLIX_SERVER", version::kDefaultServer),
         "the Pellix Files server to talk to");
  p.Text("root", "PATH", &g.root, env_or("PELLIX_SYNC_ROOT", ""),
         "the folder to keep in sync (default: the saved one, else ~/Pellix Files)");
  p.Text("config-dir", "PATH", &g.configDir, env_or("PELLIX_CONFIG_DIR", ""),
         "where the sync state and settings live");
  p.Text("log", "PATH", &g.logFile, env_or("PELLIX_LOG", ""),
         "the log file (default: the per-user log folder)");
  p.Flag("v", &g.verbose, false, "also print the log to the terminal");
  p.Flag("no-keyring", &g.noKeyring, envBool(env("PELLIX_NO_KEYRING")),
         "keep the sign-in in a protected file instead of the OS credential store");
  p.Flag("json", &g.jsonOut, false, "print machine-readable JSON");
  // Registered for this command alone; elsewhere "--code" is an unknown option.
  if (command == "signin") {
    p.Text("code", "CODE", &g.code, "", "sign in with a pairing code instead of a browser");
  }
  if (command == "sync") {
    // Accepted so scripts can say what they mean; the request is answered as
    // soon as the daemon has taken it either way.
    p.Flag("wait", &g.wait, false, "wait until the sync finishes");
  }
  Error err = p.Parse(args);
  if (!err.ok()) {
    r.exitCode = 2;
    // A request for help also exits with 2, but prints the listing without an error line.
    if (!Is(err, kErrHelp)) r.errorOutput = err.Text() + "\n";
    r.errorOutput += p.Listing();
    return r;
  }
  // Done after parsing, so it covers the address from the option, the environment and the default
  // alike.
  g.server = cleanServer(g.server);
  r.args = p.Rest();
  return r;
}

}  // namespace pellix::cli
