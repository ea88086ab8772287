// The local Pellix Files server: the service behind a real HTTP listener on
// the loopback interface, with fault injection and an admin interface on the
// same port.
//
// Start() returns once the socket listens; requests are served on a pool of
// worker threads until Stop() (see listener.h for how connections are read). All public methods are thread-safe.
#ifndef PELLIX_TOOLS_LOCAL_SERVER_SERVER_H_
#define PELLIX_TOOLS_LOCAL_SERVER_SERVER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "faults.h"
#include "service.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pellix::localserver {

class Listener;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::string data_dir;
  std::string admin_token;  // empty: a random one
  Settings settings;
  std::string faults;  // rules as for Faults::Add
  uint64_t fault_seed = 1;
  int threads = 64;
  // A request's line and headers must arrive within this time of the
  // connection's accept (of its first byte, for a later request on a kept
  // connection); no read or write of a connection waits longer than the
  // idle limit. Connections are read by a worker only once their headers
  // are in, so slow or stuck clients cannot hold every worker.
  int64_t header_limit_ms = 10000;
  int64_t idle_limit_ms = 30000;
  bool log_requests = false;
};

class Server {
 public:
  explicit Server(ServerOptions o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Error Start();
  void Stop();

  int port() const { return port_; }
  std::string url() const;
  const std::string& admin_token() const { return opts_.admin_token; }
  Service& service() { return service_; }
  Faults& faults() { return faults_; }

 private:
  void handleApi(const httplib::Request& req, httplib::Response& res);
  void handleDownload(const httplib::Request& req, httplib::Response& res);
  void handleAdmin(const httplib::Request& req, httplib::Response& res);
  bool applyFault(const FaultRule& f, const httplib::Request& req, httplib::Response& res);
  void countRequest(const std::string& what);
  Json requestCounts();

  ServerOptions opts_;
  Service service_;
  Faults faults_;
  std::unique_ptr<Listener> http_;
  Mutex count_mu_;
  // Requests received per action ("download" for signed-link GETs).
  std::map<std::string, int64_t> requests_ PELLIX_GUARDED_BY(count_mu_);
  std::thread thread_;
  int port_ = 0;
};

}  // namespace pellix::localserver

#endif  // PELLIX_TOOLS_LOCAL_SERVER_SERVER_H_
