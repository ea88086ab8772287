// A small client of the action protocol for the server's own tests and
// benchmark: form POSTs to /api, raw chunk POSTs and plain GETs. One object
// per thread.
#ifndef PELLIX_TOOLS_LOCAL_SERVER_TEST_CLIENT_H_
#define PELLIX_TOOLS_LOCAL_SERVER_TEST_CLIENT_H_

#include <httplib.h>

#include <map>
#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/json.h"

namespace pellix::localserver {

// One reply, kept in both raw and parsed form. The helpers can be called on any Answer, including
// one left at its defaults because no reply came.
struct Answer {
  int status = 0;  // 0: no answer (the connection failed or was dropped)
  Json body;       // discarded when the answer was not JSON
  std::string text;
  httplib::Headers headers;

  // Needs all three signs: a reply of 200 with success true and wait true is still not ok.
  // is_object() comes first because value() throws on a body that is null or discarded.
  bool ok() const {
    return status == 200 && body.is_object() && body.value("success", false) &&
           !body.value("wait", false);
  }
  std::string code() const {
    return body.is_object() ? body.value("error", std::string()) : std::string();
  }
  // A missing header and an empty one both give "", so a caller cannot tell them apart here.
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

class TestClient {
 public:
  explicit TestClient(const std::string& url, std::string token = "", std::string ws = "")
      : cli_(url), token_(std::move(token)), ws_(std::move(ws)) {
    cli_.set_keep_alive(true);
    cli_.set_tcp_nodelay(true);
    cli_.set_read_timeout(120);
    cli_.set_connection_timeout(10);
  }

  void SetToken(std::string t) { token_ = std::move(t); }
  void SetWorkspace(std::string ws) { ws_ = std::move(ws); }

  // Sends action as one more form field, so form should not hold a key named "action"; Params is a
  // multimap and would carry both.
  Answer Call(const std::string& action, std::map<std::string, std::string> form = {}) {
    httplib::Params p;
    p.emplace("action", action);
    for (auto& [k, v] : form) p.emplace(k, v);
    return wrap(cli_.Post("/api", headers(), p));
  }

  Answer Chunk(const std::string& key, int64_t index, const std::string& data,
               const std::string& sha) {
    // The body is the raw chunk, so the parameters travel in the query. They are pasted in
    // unescaped, which means key and sha must already be fit for a URL.
    std::string q = "/api?action=upload_chunk&upload_key=" + key +
                    "&index=" + std::to_string(index);
    if (!sha.empty()) q += "&sha256=" + sha;
    return wrap(cli_.Post(q.c_str(), headers(), data, "application/octet-stream"));
  }

  // GET of an absolute address on this server.
  Answer Get(const std::string& url, const std::string& range = "") {
    std::string path = url;
    if (auto p = url.find("://"); p != std::string::npos) {
      path = url.substr(url.find('/', p + 3));
    }
    httplib::Headers h;
    if (!range.empty()) h.emplace("Range", range);
    return wrap(cli_.Get(path.c_str(), h));
  }

  // Uploads content through a session; returns the upload_complete answer.
  Answer Upload(const std::string& name, const std::string& content,
                const std::string& parent = "", const std::string& replace = "") {
    std::map<std::string, std::string> f = {{"name", name},
                                            {"size", std::to_string(content.size())}};
    if (!parent.empty()) f["parent_id"] = parent;
    if (!replace.empty()) f["replace_id"] = replace;
    Answer init = Call("upload_init", f);
    // A failed step ends the upload and its own answer is returned, so the caller sees the status
    // and error of that step.
    if (!init.ok()) return init;
    std::string key = init.body["upload_key"];
    int64_t cs = init.body["chunk_size"];
    // Sends just the chunks the server lists as missing.
    for (const Json& i : init.body["missing_chunks"]) {
      int64_t idx = i.get<int64_t>();
      // substr() shortens the last chunk: 10 bytes with a chunk size of 4 give index 2 the offset
      // 8 and the remaining 2 bytes.
      std::string part = content.substr(static_cast<size_t>(idx * cs), static_cast<size_t>(cs));
      Answer a = Chunk(key, idx, part, Sha256Hex(part));
      if (!a.ok()) return a;
    }
    return Call("upload_complete", {{"upload_key", key}, {"sha256", Sha256Hex(content)}});
  }

  httplib::Client& raw() { return cli_; }

 private:
  httplib::Headers headers() const {
    // Asks for an uncompressed reply, so text holds the content's own bytes.
    httplib::Headers h = {{"Accept-Encoding", "identity"}};
    if (!token_.empty()) {
      h.emplace("Authorization", "Bearer " + token_);
      h.emplace("X-Pellix-Token", token_);
    }
    if (!ws_.empty()) h.emplace("X-Workspace-Id", ws_);
    return h;
  }
  static Answer wrap(const httplib::Result& r) {
    Answer a;
    // Without a reply r must not be dereferenced; status stays 0 and body stays null.
    if (!r) return a;
    a.status = r->status;
    a.text = r->body;
    a.headers = r->headers;
    // The last argument turns exceptions off, so text that is not JSON, such as file content from
    // Get(), yields a discarded value.
    a.body = Json::parse(r->body, nullptr, false);
    return a;
  }

  httplib::Client cli_;
  std::string token_;
  std::string ws_;
};

// Flexible text of a JSON value: strings as they are, numbers as digits.
inline std::string FlexText(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  return "";
}

}  // namespace pellix::localserver

#endif  // PELLIX_TOOLS_LOCAL_SERVER_TEST_CLIENT_H_
