#include <httplib.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "control/control.h"
#include "control/control_internal.h"
#include "fsx/fs.h"

namespace pellix::control {

namespace {

Error notRunning() { return Error::From(kErrNotRunning); }

// A daemon that refuses for now is running, so it is never reported as gone.
Error dialFailure(const Error& err) {
  return Is(err, kErrRefusingForNow) ? err : notRunning();
}

// The 429 as a sentence that says when to try again: Retry-After in
// seconds, or a minute (the limiter's window) when it is missing or odd.
Error refusingForNow(const std::string& retry_after) {
  int seconds = 0;
  bool digits = !retry_after.empty() && retry_after.size() <= 5;
  for (char c : retry_after) digits = digits && c >= '0' && c <= '9';
  if (digits) seconds = std::stoi(retry_after);
  std::string when = seconds == 1  ? "in 1 second"
                     : seconds > 1 ? StrFormat("in %d seconds", seconds)
                                   : "in a minute";
  return Error::From(kErrRefusingForNow,
                     "the running copy of Pellix Files is refusing requests for now: it was "
                     "sent too many requests or too many with a wrong secret; try again " +
                         when);
}

}  // namespace

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Dial(const std::string& config_dir) {
  std::string path = fsx::JoinPath(config_dir, kHandshakeFile);
  // ReadRegularFile refuses a link or anything but a plain file; the owner
  // check then refuses a file someone else wrote or could have read.
  Result<std::string> text = detail::readFile(path);
  if (!text.ok()) return notRunning();
  if (!detail::checkOwnerOnly(path).ok()) return notRunning();
  Result<Handshake> hs = DecodeHandshake(text.value());
  if (!hs.ok()) return notRunning();
  // A file left behind by a daemon that crashed names a process that is
  // gone; nothing is sent anywhere then.
  if (hs.value().pid >= 1 && !detail::processExists(hs.value().pid)) return notRunning();
  std::unique_ptr<Client> c(new Client(std::move(hs).value()));
  if (!c->hs_.nonce.empty()) {
    // Whatever listens on the port now must know the nonce before it is
    // sent the secret.
    Result<std::string> hello = c->post("/hello", false);
    if (!hello.ok()) return dialFailure(hello.error());
    Result<Json> j = ParseJson(hello.value());
    if (!j.ok() || !j.value().is_object()) return notRunning();
    auto it = j.value().find("nonce");
    if (it == j.value().end() || !it->is_string() ||
        !ConstantTimeEqual(it->get<std::string>(), c->hs_.nonce)) {
      return notRunning();
    }
  }
  if (Result<std::string> status = c->post("/status", true); !status.ok()) {
    return dialFailure(status.error());
  }
  return c;
}

Result<std::string> Client::Call(const std::string& path) { return post(path, true); }

Result<std::string> Client::post(const std::string& path, bool with_secret) {
  httplib::Client cli("127.0.0.1", hs_.port);
  cli.set_connection_timeout(30, 0);
  cli.set_read_timeout(30, 0);
  cli.set_write_timeout(30, 0);
  cli.set_keep_alive(false);
  cli.set_tcp_nodelay(true);
  cli.set_url_encode(false);

  httplib::Request req;
  req.method = "POST";
  req.path = path;
  req.set_header("Content-Length", "0");
  if (with_secret) req.set_header("X-Pellix-Control", hs_.secret);
  std::string body;
  req.content_receiver = [&body](const char* data, size_t len, uint64_t, uint64_t) {
    size_t room = detail::kAnswerLimit - body.size();
    body.append(data, std::min(len, room));
    return body.size() < detail::kAnswerLimit;
  };
  httplib::Response res;
  httplib::Error herr = httplib::Error::Success;
  bool sent = cli.send(req, res, herr);
  // A read stopped at the limit still uses what arrived.
  if (!sent && !(herr == httplib::Error::Canceled && !body.empty())) return notRunning();
  if (res.status == 429) return refusingForNow(res.get_header_value("Retry-After"));

  // Ordered, so the result keeps the daemon's key order when it is printed.
  Result<OrderedJson> parsed = ParseOrderedJson(body);
  if (!parsed.ok() || !parsed.value().is_object()) return Error::From(kErrUnexpected);
  const OrderedJson& j = parsed.value();
  auto err = j.find("error");
  if (err != j.end() && !err->is_null()) {
    if (!err->is_string()) return Error::From(kErrUnexpected);
    if (!err->get<std::string>().empty()) return Error::New(err->get<std::string>());
  }
  auto ok = j.find("ok");
  if (ok != j.end() && !ok->is_boolean()) return Error::From(kErrUnexpected);
  auto result = j.find("result");
  if (result == j.end()) return std::string("null");
  return DumpJson(*result);
}

}  // namespace pellix::control
