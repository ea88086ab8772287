// The libcurl transport.
//
// Each transfer runs on a pooled pair of one multi handle and one easy
// handle, driven by the calling thread: RoundTrip pumps it until the headers
// are in, Body::Read pumps it until body bytes are in. No thread of our own
// is needed, and cancellation wakes the poll through curl_multi_wakeup, so a
// cancelled transfer ends at once rather than at libcurl's next progress
// call. The multi handle keeps the pair's connection alive between
// transfers; the pool keeps at most 16 idle pairs, 8 per scheme, host, port
// and proxy, and drops pairs idle for 90 s.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "api/proxy.h"
#include "api/transport.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/url.h"

namespace pellix::api {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 15000;
constexpr auto kHeaderTimeout = std::chrono::seconds(60);
constexpr long kExpectContinueMs = 2000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleSeconds = 90;
constexpr size_t kMaxIdle = 16;
constexpr size_t kMaxIdlePerHost = 8;

// A plain copyable record without a destructor: copies share the same two handles. Ownership
// passes by hand, from Pool to Transfer and back through Release, and just one holder may end up
// calling destroySlot.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  SteadyClock::time_point idle_since;
};

// Accepts a half-made pair, which Acquire relies on when only one of the two handles could be
// created.
void destroySlot(Slot& s) {
  if (s.multi) curl_multi_cleanup(s.multi);
  if (s.easy) curl_easy_cleanup(s.easy);
  s.multi = nullptr;
  s.easy = nullptr;
}

class Pool {
 public:
  ~Pool() {
    for (Slot& s : idle_) destroySlot(s);
  }

  Result<Slot> Acquire(const std::string& key) {
    // Expired pairs are only collected under the lock and destroyed after it, so closing
    // connections does not hold up other threads.
    std::vector<Slot> expired;
    Slot out;
    {
      MutexLock g(mu_);
      sweepLocked(expired);
      // Searches from the newest end, since the connection used last is the least likely to have
      // been closed by the server; the older ones are left to expire.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          out = *it;
          // erase needs a forward iterator, and base() of a reverse iterator points one element
          // past it, so the step by next lands on the element just copied.
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    for (Slot& s : expired) destroySlot(s);
    if (out.multi) return out;
    out.key = key;
    out.multi = curl_multi_init();
    out.easy = curl_easy_init();
    if (!out.multi || !out.easy) {
      destroySlot(out);
      return Error::New("could not set up an HTTP transfer");
    }
    // One connection per pair, so that counting idle pairs counts idle connections.
    curl_multi_setopt(out.multi, CURLMOPT_MAXCONNECTS, 1L);
    return out;
  }

  void Release(Slot s, bool reusable) {
    if (!reusable) {
      destroySlot(s);
      return;
    }
    std::vector<Slot> drop;
    {
      MutexLock g(mu_);
      sweepLocked(drop);
      size_t same = std::count_if(idle_.begin(), idle_.end(),
                                  [&](const Slot& o) { return o.key == s.key; });
      // The limit per key comes first because dropping a pair there also makes room in the total.
      // With 16 idle pairs, 8 of them for this key, one drop leaves 15, the second check does
      // nothing, and the push brings it back to 16.
      if (same >= kMaxIdlePerHost) {
        auto it = std::find_if(idle_.begin(), idle_.end(),
                               [&](const Slot& o) { return o.key == s.key; });
        drop.push_back(*it);
        idle_.erase(it);
      }
      if (idle_.size() >= kMaxIdle) {
        drop.push_back(idle_.front());
        idle_.pop_front();
      }
      // Stamped under the lock right before the push, which keeps the deque sorted by age.
      // sweepLocked depends on that order: it stops at the first pair that is young enough.
      s.idle_since = SteadyClock::now();
      idle_.push_back(s);
    }
    for (Slot& d : drop) destroySlot(d);
  }

 private:
  void sweepLocked(std::vector<Slot>& out) PELLIX_REQUIRES(mu_) {
    auto limit = SteadyClock::now() - std::chrono::seconds(kIdleSeconds);
    while (!idle_.empty() && idle_.front().idle_since < limit) {
      out.push_back(idle_.front());
      idle_.pop_front();
    }
  }

  Mutex mu_;
  std::deque<Slot> idle_ PELLIX_GUARDED_BY(mu_);  // oldest first
};

using detail::methodWord;

bool haveHTTP2() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v != nullptr && (v->features & CURL_VERSION_HTTP2) != 0;
}

// One transfer, from the request until its body is read or dropped.
class Transfer {
 public:
  // The members are initialised in the order they are declared, so slot_ is set before the hook
  // takes its multi handle. what_ begins the error texts of this transfer, for example with "Get"
  // and the quoted URL.
  Transfer(std::shared_ptr<Pool> pool, Slot slot, const Context& ctx, const Request& req)
      : pool_(std::move(pool)), slot_(std::move(slot)), ctx_(ctx),
        what_(methodWord(req.method) + " " + Quote(req.url)),
        stop_(ctx.OnCancel(Waker{slot_.multi})) {}

  ~Transfer() {
    // First, so no cancellation can wake a multi handle the pool may free.
    stop_.Reset();
    // The easy handle must leave the multi handle before the pair goes back to the pool, and
    // before the header list is freed, because libcurl uses that list without copying it.
    if (added_) curl_multi_remove_handle(slot_.multi, slot_.easy);
    if (headers_) curl_slist_free_all(headers_);
    // A pair whose transfer was cut short has lost its connection; it is
    // not worth keeping.
    bool reusable = done_ && result_ == CURLE_OK;
    // done_ is about libcurl, not the reader: a body that arrived in full but was never read out
    // still leaves a reusable connection. A transfer that failed in Start or was given up midway
    // has its pair destroyed.
    pool_->Release(slot_, reusable);
  }

  Error Start(const Request& req, const std::string& proxy) {
    CURL* e = slot_.easy;
    // Clears the options of the pair's last transfer, among them pointers to a Transfer that is
    // gone. The live connection is kept.
    curl_easy_reset(e);
    errbuf_[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which does not work with transfers on
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    // HTTP/2 is negotiated for https only; plain http stays at HTTP/1.1.
    if (haveHTTP2()) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Set even when empty: an empty string tells libcurl to use no proxy, whereas leaving it unset
    // would let libcurl read the environment itself.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    // Without this the proxy's own "200" to a CONNECT would reach onHeader and be taken for the
    // server's answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // The body goes through a read function that cannot rewind. See
      // onPrereq.
      body_ = req.body;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
      // Changes only the method word; the body still goes out the way a POST sends it.
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    upload_size_ = static_cast<curl_off_t>(req.body.size());
    for (const auto& [k, v] : req.headers) {
      if (AsciiLower(k) == "content-length") continue;  // set from the body
      // libcurl takes "Name:" as an order to drop that header; "Name;" is its form for sending one
      // with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
    if (curl_multi_add_handle(slot_.multi, e) != CURLM_OK) {
      return Error::New(what_ + ": could not start the transfer");
    }
    // Set only after the add succeeded, since the destructor uses it to decide whether there is a
    // handle to remove. Nothing is sent until the first pump.
    added_ = true;
    started_ = SteadyClock::now();
    return Error();
  }

  // Pumps until the headers are complete.
  Error WaitHeaders() { return pump([this] { return header_complete_; }); }

  int status() const { return status_; }
  Headers TakeHeaders() { return std::move(resp_headers_); }
  int64_t ContentLength() const {
    curl_off_t cl = -1;
    curl_easy_getinfo(slot_.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    return cl;
  }

  // Serves buffered bytes first and pumps only when none are left: with 10 bytes buffered and n =
  // 4, three calls return 4, 4 and 2, and the fourth goes to the network. A return of 0 marks the
  // end of the body.
  Result<size_t> Read(char* buf, size_t n) {
    if (off_ == data_.size()) {
      data_.clear();
      off_ = 0;
      if (!done_) {
        PELLIX_RETURN_IF_ERROR(pump([this] { return !data_.empty(); }));
      }
      if (data_.empty()) {
        // A transfer can fail while bytes it delivered are still buffered. Those are handed out
        // first, and the failure comes up here on the next call.
        if (result_ != CURLE_OK) return transferError();
        return size_t{0};
      }
    }
    size_t k = std::min(n, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  struct Waker {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  // Drives the transfer until `ready` holds or libcurl is done. Each round checks the Context,
  // lets libcurl work without blocking, tests for the result and then sleeps in the poll. A
  // cancellation ends the sleep through Waker, and the check at the top of the next round reports
  // it.
  template <class Pred>
  Error pump(Pred ready) {
    while (true) {
      if (Error e = ctx_.Err(); !e.ok()) return Error::Wrap(e, what_);
      if (!done_) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(slot_.multi, &running);
        if (mc != CURLM_OK) {
          return Error::New(what_ + ": " + curl_multi_strerror(mc));
        }
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(slot_.multi, &left)) {
          if (m->msg == CURLMSG_DONE) {
            done_ = true;
            result_ = m->data.result;
          }
        }
      }
      // Tested before done_, so that bytes which arrived together with a failure are not lost.
      if (ready()) return Error();
      if (done_) {
        if (result_ != CURLE_OK) return transferError();
        if (!header_complete_) {
          long code = 0;
          curl_easy_getinfo(slot_.easy, CURLINFO_RESPONSE_CODE, &code);
          status_ = static_cast<int>(code);
          header_complete_ = true;
        }
        return Error();
      }
      if (!header_complete_) {
        // The header time-out counts from the moment the request is sent.
        curl_off_t pre = 0, sent = 0;
        curl_easy_getinfo(slot_.easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        curl_easy_getinfo(slot_.easy, CURLINFO_SIZE_UPLOAD_T, &sent);
        // Starts the clock in the first round that finds the connection ready and the body sent in
        // full, so a slow upload does not use up the 60 s.
        if (pre > 0 && sent >= upload_size_) {
          if (sent_at_ == SteadyClock::time_point{}) sent_at_ = SteadyClock::now();
          if (SteadyClock::now() - sent_at_ > kHeaderTimeout) {
            return Error::New(what_ + ": timeout awaiting response headers");
          }
        }
      }
      // The poll lasts a second at most, so the header time-out is noticed even when nothing
      // arrives. A nearer deadline shortens it: 300 ms left gives 300, and a deadline already
      // passed gives 0, after which the next round returns the Context's error.
      int wait_ms = 1000;
      if (auto dl = ctx_.Deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *dl - SteadyClock::now());
        if (left.count() < wait_ms) wait_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      curl_multi_poll(slot_.multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  Error transferError() const {
    // The abort code alone only says that some callback stopped the transfer; the flag shows that
    // it was onPrereq refusing a second sending.
    if (result_ == CURLE_SEND_FAIL_REWIND || (resend_refused_ && result_ == CURLE_ABORTED_BY_CALLBACK)) {
      return Error::New(what_ + ": the connection closed before the server answered");
    }
    std::string text = errbuf_[0] ? std::string(errbuf_) : curl_easy_strerror(result_);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error::New(what_ + ": " + text);
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new set of headers, so those of an interim answer such as "100
    // Continue" are thrown away. The code is built digit by digit: "HTTP/1.1 404 Not Found" gives
    // 4, 40, 404 and stops at the space.
    if (HasPrefix(line, "HTTP/")) {
      self->resp_headers_.clear();
      size_t sp = line.find(' ');
      self->status_ = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++) {
          self->status_ = self->status_ * 10 + (line[i] - '0');
        }
      }
      return size * n;
    }
    if (line.empty()) {
      // The blank line after a 1xx answer does not count, because the real answer is still to
      // come.
      if (self->status_ >= 200) self->header_complete_ = true;
      return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->resp_headers_.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  // Returns 0 once the body is used up, which is how libcurl learns of its end. body_off_ also
  // tells onPrereq whether any of the body has been handed over.
  static size_t onRead(char* buf, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    size_t k = std::min(size * n, self->body_.size() - self->body_off_);
    std::memcpy(buf, self->body_.data() + self->body_off_, k);
    self->body_off_ += k;
    return k;
  }

  // Refusing to rewind makes libcurl give up with CURLE_SEND_FAIL_REWIND instead of sending the
  // body from its start again.
  static int onSeek(void*, curl_off_t, int) { return CURL_SEEKFUNC_FAIL; }

  // Called before each sending of the request. libcurl sends a request
  // again by itself, on a fresh connection, when a kept-alive connection
  // dies before any answer came; but the server may have acted on the first
  // one (and the retry rules never learn of the second). So a second
  // sending is refused, and the transfer fails, unless none of the body had
  // been handed over yet: a request without its body cannot have been acted
  // on. A request without a body is whole once its headers are out.
  static int onPrereq(void* self_ptr, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->sends_++;
    if (self->sends_ > 1 && (self->body_.empty() || self->body_off_ > 0)) {
      self->resend_refused_ = true;
      return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
  }

  // Takes all that libcurl delivers, which may be more than one Read asks for; the rest waits in
  // data_. Returning a smaller count would abort the transfer.
  static size_t onWrite(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->header_complete_ = true;
    self->data_.append(data, size * n);
    return size * n;
  }

  std::shared_ptr<Pool> pool_;
  Slot slot_;
  Context ctx_;
  std::string what_;
  CancelHook stop_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool header_complete_ = false;
  int status_ = 0;
  Headers resp_headers_;
  curl_off_t upload_size_ = 0;
  // Only a view of the caller's bytes, which onRead copies from while the transfer runs.
  std::string_view body_;
  size_t body_off_ = 0;
  int sends_ = 0;
  bool resend_refused_ = false;
  SteadyClock::time_point started_;
  // The default value means that the request is not known to be sent yet.
  SteadyClock::time_point sent_at_;
  std::string data_;
  size_t off_ = 0;
};

// Owns the transfer, so destroying the body, read or not, ends it and gives the pair back to the
// pool.
class CurlBody : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(char* buf, size_t n) override { return t_->Read(buf, n); }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlTransport : public Transport {
 public:
  CurlTransport() : pool_(std::make_shared<Pool>()), env_(ProxyEnv::FromEnvironment()) {}

  Result<Response> RoundTrip(const Context& ctx, const Request& req) override {
    auto u = ParseURL(req.url);
    if (!u.ok()) return Error::Wrap(u.error(), methodWord(req.method) + " " + Quote(req.url));
    if (u->scheme != "http" && u->scheme != "https") {
      return Error::New(methodWord(req.method) + " " + Quote(req.url) +
                        ": unsupported protocol scheme " + Quote(u->scheme));
    }
    std::string proxy = ProxyFor(*u, env_);
    std::string port = u->Port();
    if (port.empty()) port = u->scheme == "https" ? "443" : "80";
    std::string key = u->scheme + "://" + AsciiLower(u->Hostname()) + ":" + port + " " + proxy;
    PELLIX_ASSIGN_OR_RETURN(Slot slot, pool_->Acquire(key));
    // From here on the Transfer answers for the slot, and its destructor releases it on the early
    // returns below.
    auto t = std::make_unique<Transfer>(pool_, slot, ctx, req);
    PELLIX_RETURN_IF_ERROR(t->Start(req, proxy));
    PELLIX_RETURN_IF_ERROR(t->WaitHeaders());
    Response resp;
    resp.status = t->status();
    resp.headers = t->TakeHeaders();
    resp.content_length = t->ContentLength();
    resp.body = std::make_unique<CurlBody>(std::move(t));
    return resp;
  }

 private:
  // Shared with each Transfer, so a body that outlives the transport can still release its pair.
  std::shared_ptr<Pool> pool_;
  ProxyEnv env_;
};

}  // namespace

std::shared_ptr<Transport> NewPlatformTransport() {
  static std::once_flag once;
  // libcurl's global setup has to come before its other calls and should run once, even when
  // several threads create transports.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlTransport>();
}

}  // namespace pellix::api
