/*
 * Fetches the update manifest and judges the running version against it. Check validates the
 * manifest address, sends the request under the redirect rule, decodes the body, and only then
 * pins the link, cleans the notes and compares versions. The manifest's text is treated as
 * untrusted input: a wrong type rejects it whole, a link to another host is replaced, and control
 * characters are dropped from the notes. The helpers keep no state, so their order is set by Check
 * alone.
 */
#include "update/update.h"

#include <vector>

#include "api/address.h"
#include "api/transport.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "version/version.h"

namespace pellix::update {
namespace {

// 1024 * 1024 bytes, the most that Check takes from a body.
constexpr size_t kMaxManifestBytes = 1048576;

// Plain http is accepted only for a loopback host, where the traffic stays on this computer.
bool allowedScheme(const URL& u) {
  if (u.scheme == "https") return true;
  return u.scheme == "http" && api::isLoopbackHost(u.Hostname());
}

// A key that is present and not null must hold the wanted type.
bool text(const Json& obj, const char* key, std::string* out) {
  // A missing or null key leaves *out untouched, so the field keeps its default; false means a
  // wrong type.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Splits a version into numbers. Everything from the first '-' or '+' is cut, so "1.0.1-beta"
// gives 1, 0, 1. A part that is empty or not a number counts as 0: "x.1" gives 0, 1, and empty
// text gives a single 0.
std::vector<long long> versionParts(std::string_view v) {
  std::string_view s = TrimSpace(v);
  size_t cut = s.find_first_of("-+");
  if (cut != std::string_view::npos) s = s.substr(0, cut);
  std::vector<long long> out;
  while (true) {
    size_t dot = s.find('.');
    std::string_view part = TrimSpace(s.substr(0, dot));
    long long n = 0;
    bool ok = !part.empty();
    size_t i = 0;
    bool neg = false;
    if (ok && (part[0] == '+' || part[0] == '-')) {
      neg = part[0] == '-';
      i = 1;
      ok = part.size() > 1;
    }
    for (; ok && i < part.size(); i++) {
      // The limit is tested before the multiplication: n is at most 10^17 when it passes, so n *
      // 10 + 9 still fits a long long.
      if (part[i] < '0' || part[i] > '9' || n > 100000000000000000LL) {
        ok = false;
        break;
      }
      n = n * 10 + (part[i] - '0');
    }
    out.push_back(ok ? (neg ? -n : n) : 0);
    if (dot == std::string_view::npos) break;
    s = s.substr(dot + 1);
  }
  return out;
}

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  std::vector<long long> x = versionParts(a), y = versionParts(b);
  size_t n = std::max(x.size(), y.size());
  // Missing parts count as 0, so "1.2" equals "1.2.0". Parts compare as numbers, so "1.10" is
  // above "1.9".
  for (size_t i = 0; i < n; i++) {
    long long p = i < x.size() ? x[i] : 0;
    long long q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

Error validateManifestURL(const std::string& manifest, const std::string& server_base) {
  auto m = ParseURL(manifest);
  if (!m.ok() || m->host.empty()) {
    return Error::New("the update address is not a usable web address");
  }
  if (!allowedScheme(*m)) return Error::New("the update address must start with https://");
  // Without a configured server there is no host to hold the address to; the scheme rule above has
  // still applied.
  if (server_base.empty()) return Error();
  auto s = ParseURL(server_base);
  if (!s.ok() || s->host.empty()) return Error::New("the server address is not usable");
  // Hostname leaves out the port, so the manifest may come from another port of the same server.
  if (AsciiLower(m->Hostname()) != AsciiLower(s->Hostname())) {
    return Error::New(StrFormat(
        "the update information would have to come from %s, not the configured server %s",
        m->Hostname().c_str(), s->Hostname().c_str()));
  }
  return Error();
}

Error checkManifestRedirect(api::Request& next, const std::vector<api::Request>& via) {
  if (via.empty()) return Error();
  // via holds the requests already made, so five entries mean that next would be the fifth
  // redirect.
  if (via.size() > 4) return Error::New("too many redirects");
  auto first = ParseURL(via.front().url);
  auto now = ParseURL(next.url);
  // Compares with the first request, not the previous one, and uses host, which includes the port:
  // a redirect to another port is refused too.
  if (!first.ok() || !now.ok() || AsciiLower(first->host) != AsciiLower(now->host)) {
    return Error::New("the update information must not be redirected to another host");
  }
  if (first->scheme == "https" && now->scheme != "https") {
    return Error::New("the update information must not be redirected to plain http");
  }
  return Error();
}

// Returns the link only when it stays on the manifest's host, and that host's /download page
// otherwise. The manifest address must have passed validateManifestURL, as it has in Check.
std::string pinnedLink(const std::string& link, const std::string& manifest) {
  auto m = ParseURL(manifest);
  std::string host = m.ok() ? m->host : "";
  std::string def = (m.ok() && m->scheme == "http" ? "http://" : "https://") + host + "/download";
  if (link.empty()) return def;
  auto l = ParseURL(link);
  if (!l.ok()) return def;
  if (l->host.empty()) {
    // No host but a scheme or an opaque part: this is not a path on the manifest's host, so it
    // cannot be completed.
    if (!l->opaque.empty() || !l->scheme.empty()) return def;
    l->scheme = m->scheme;
    l->host = m->host;
    l->userinfo.clear();
    l->has_userinfo = false;
    // A relative path is taken from the root, not from the manifest's folder: "setup.exe" becomes
    // "/setup.exe".
    if (!l->path.empty() && l->path[0] != '/') l->path = "/" + l->path;
    return l->String();
  }
  if (allowedScheme(*l) && AsciiLower(l->Hostname()) == AsciiLower(m->Hostname())) {
    // A name or password in the link must not reach the address shown to the user.
    l->userinfo.clear();
    l->has_userinfo = false;
    return l->String();
  }
  return def;
}

std::string cleanNotes(std::string_view notes) {
  std::string mapped;
  for (size_t i = 0; i < notes.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(notes, i, &len);
    std::string_view raw = notes.substr(i, len);
    i += len;
    // A line break becomes a blank so that the words around it stay apart.
    if (r == ' ' || r == '\n') {
      mapped += ' ';
      continue;
    }
    // Drops control characters, tabs and carriage returns among them, and the invisible zero-width
    // and text-direction marks, which could make the notes read differently from what they
    // contain.
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || (r >= 0x200b && r <= 0x200f) ||
        (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069)) {
      continue;
    }
    mapped.append(raw);
  }
  std::string_view t = TrimSpace(mapped);
  // The limit counts characters, not bytes, so the cut below never splits a UTF-8 sequence.
  if (RuneCount(t) <= 500) return std::string(t);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < t.size() && count < 500; count++) {
    size_t len = 1;
    DecodeRune(t, i, &len);
    out.append(t.substr(i, len));
    i += len;
  }
  return out + "\u2026";
}

Result<Manifest> decodeManifest(std::string_view body) {
  // The last argument turns exceptions off; broken JSON comes back as a discarded value instead.
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  Error bad = Error::New("the update information was not readable");
  if (j.is_discarded() || !j.is_object()) return bad;
  Manifest m;
  if (!text(j, "version", &m.version) || !text(j, "released", &m.released) ||
      !text(j, "notes", &m.notes) || !text(j, "min_supported", &m.min_supported) ||
      !text(j, "url", &m.url)) {
    return bad;
  }
  // Check uses none of the downloads, yet one entry of the wrong shape still rejects the whole
  // manifest. A null entry is skipped.
  if (auto it = j.find("downloads"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return bad;
    for (auto& [name, d] : it->items()) {
      if (d.is_null()) continue;
      if (!d.is_object()) return bad;
      Download dl;
      if (!text(d, "url", &dl.url) || !text(d, "sha256", &dl.sha256)) return bad;
      if (auto s = d.find("size"); s != d.end() && !s->is_null()) {
        if (!s->is_number_integer()) return bad;
        dl.size = s->get<int64_t>();
      }
      m.downloads[name] = std::move(dl);
    }
  }
  return m;
}

Result<CheckResult> Checker::Check(const Context& ctx, const std::string& current) const {
  if (!client.transport) return Error::New("the update check has no transport");
  // A copy, so that the default redirect rule can be filled in without changing the Checker.
  api::HTTPClient hc = client;
  if (!hc.check_redirect) hc.check_redirect = checkManifestRedirect;
  Clock& clk = clock ? *clock : SystemClock();
  std::string addr = manifest_url.empty() ? version::kDefaultUpdateURL : manifest_url;
  PELLIX_RETURN_IF_ERROR(validateManifestURL(addr, server_base));

  api::Request req;
  req.method = "GET";
  req.url = addr;
  api::SetHeader(req.headers, "User-Agent", version::UserAgent());
  api::SetHeader(req.headers, "Accept", "application/json");
  PELLIX_ASSIGN_OR_RETURN(api::Response resp, hc.Do(ctx, req));
  CheckResult r;
  // No manifest on the server counts as a successful check that found nothing: only the time is
  // set, and both flags stay false.
  if (resp.status == 404) {
    r.checked = clk.Now();
    return r;
  }
  if (resp.status != 200) {
    return Error::New(StrFormat("the update information could not be read (HTTP %d)", resp.status));
  }
  bool big = false;
  PELLIX_ASSIGN_OR_RETURN(std::string body, api::ReadAll(*resp.body, kMaxManifestBytes, &big));
  resp.body.reset();
  // A longer body is cut at the limit, so it fails to decode.
  PELLIX_ASSIGN_OR_RETURN(Manifest m, decodeManifest(body));
  r.checked = clk.Now();
  r.latest = m.version;
  r.min = m.min_supported;
  // Pinned to the address asked for, which validateManifestURL accepted above.
  r.url = pinnedLink(m.url, addr);
  r.notes = cleanNotes(m.notes);
  // The two flags are judged separately: for current 1.0.1, a version of 1.2.0 sets available and
  // a min_supported of 1.0.5 sets required.
  r.available = !m.version.empty() && Compare(current, m.version) < 0;
  r.required = !m.min_supported.empty() && Compare(current, m.min_supported) < 0;
  return r;
}

}  // namespace pellix::update
