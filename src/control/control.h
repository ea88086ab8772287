// The control channel of a running console daemon.
//
// The daemon serves a small HTTP interface on 127.0.0.1 so that other
// invocations of the console program, started by the same user, can read its
// status and give it commands. It announces itself through the handshake file
// "control.json" in the settings folder (private, replaced atomically): the
// port, a secret new for every run, and a nonce. A client proves it could
// read the file by sending the secret in the X-Pellix-Control header, and
// checks that the process on the port is the one that wrote the file by
// asking it for the nonce before it sends the secret anywhere.
//
// Every request is checked before anything runs. What a browser sends (a
// Sec-Fetch-*, Origin or Referer header, or no secret on a path that needs
// one) is refused first and counts nowhere, so a web page cannot use up the
// limits below. Then a request limiter (600 a minute; after 20 wrong secrets
// in a minute everything is refused, answered 429 with Retry-After), a Host
// header naming the loopback address and this port (DNS rebinding), the
// method, and the secret in constant time. Answers are JSON in a fixed
// envelope: {"ok":true,"result":...} or, when the command fails, status 400
// and {"error":"..."}.
//
// Every request must arrive whole within its time limits (5 s for the
// headers, 15 s in all), and connections that never complete one make room
// for new clients, so local programs that connect and trickle cannot hold
// the channel.
//
// Server: Serve() returns a running server whose requests are handled on a
// small pool of the server's threads; the Commands it is given must be safe
// for concurrent calls and outlive the server. Close() may be called from any
// thread once. Client: one per thread; each Call is one request.
#ifndef PELLIX_CONTROL_CONTROL_H_
#define PELLIX_CONTROL_CONTROL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pellix::control {

// Every failure to reach a daemon ends in this one error.
inline constexpr Sentinel kErrNotRunning{"pellix-files is not running"};
// The daemon's answer was not the control envelope (a refusal, or not JSON).
inline constexpr Sentinel kErrUnexpected{
    "the running copy of Pellix Files answered unexpectedly"};

// The daemon answered 429: it turns every request away for the rest of a
// minute after too many requests or too many wrong secrets. The error's text
// says when to try again.
inline constexpr Sentinel kErrRefusingForNow{
    "the running copy of Pellix Files is refusing requests for now"};

// The handshake file's name in the settings folder.
inline constexpr const char* kHandshakeFile = "control.json";

// The content of the handshake file.
struct Handshake {
  int port = 0;
  std::string secret;  // 48 lower-case hex digits, new for every run
  std::string nonce;   // 32 lower-case hex digits, new for every run
  int64_t pid = 0;
  std::string version;
  std::string root;
  std::string started;  // UTC, RFC 3339 with seconds and a Z
};

// The file's text: a JSON object with two-blank indentation, keys in a fixed
// order, and a final line break.
std::string EncodeHandshake(const Handshake& h);
// Reads a handshake; it needs a port from 1 to 65535 and a secret.
Result<Handshake> DecodeHandshake(std::string_view text);

// What the server needs from its owner. Values are returned as the JSON the
// client receives as "result".
class Commands {
 public:
  virtual ~Commands() = default;
  virtual OrderedJson ActivityJSON() = 0;
  virtual Result<OrderedJson> FoldersJSON() = 0;
  virtual Error Pause() = 0;
  virtual OrderedJson ProblemsJSON() = 0;
  // Ends the daemon; called 100 ms after the /quit answer went out.
  virtual void Quit() = 0;
  virtual Error ResolveHeldDeletes(bool remove) = 0;
  virtual Error Resume() = 0;
  virtual Error SetSelected(const std::string& folder, bool selected) = 0;
  // ctx ends when the server closes.
  virtual Error SignOut(const Context& ctx) = 0;
  virtual OrderedJson StatusJSON() = 0;
  virtual void SyncNow() = 0;
};

class Server {
 public:
  // Listens on 127.0.0.1 (a port the system picks), makes the secret and
  // nonce, writes the handshake file privately into config_dir (created
  // private when missing; a stale file is replaced) and starts serving.
  static Result<std::unique_ptr<Server>> Serve(const std::string& config_dir,
                                               const std::string& root,
                                               const std::string& version, Commands& commands);
  // Closes the server when Close() was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  // Removes the handshake file first (so new clients stop finding the
  // daemon at once), then stops serving, letting running requests finish.
  // Later calls do nothing.
  Error Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Client {
 public:
  // Reads the handshake file of config_dir and checks the daemon behind it:
  // its process exists, it answers /hello with the file's nonce, and it
  // accepts the secret. A daemon refusing requests for now gives
  // kErrRefusingForNow (it is running); every other failure is
  // kErrNotRunning.
  static Result<std::unique_ptr<Client>> Dial(const std::string& config_dir);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one command (a path, possibly with a query) with the secret.
  // Returns the raw JSON text of the answer's result ("null" for none), the
  // daemon's error text as an error, kErrNotRunning when nothing answers,
  // kErrRefusingForNow for a 429, or kErrUnexpected when the answer is not
  // the envelope.
  Result<std::string> Call(const std::string& path);

  const Handshake& handshake() const { return hs_; }

  // The envelope request without Dial's checks, for tests and for Dial
  // itself.
  Result<std::string> post(const std::string& path, bool with_secret);

 private:
  explicit Client(Handshake hs) : hs_(std::move(hs)) {}
  Handshake hs_;
};

}  // namespace pellix::control

#endif  // PELLIX_CONTROL_CONTROL_H_
