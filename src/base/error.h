// Error and Result<T>: the one error type of the whole program.
//
// An Error is either ok or an immutable chain of links. Each link carries a
// text, optionally a sentinel identity, a native OS code and a typed detail,
// and the cause it wraps. Copies share links, so an Error is cheap to copy and
// safe to read from any number of threads.
//
// Text() joins the chain: "rename a -> b: access is denied". Sentinels are
// compared by address (never by text) through any depth of wrapping.
#ifndef PELLIX_BASE_ERROR_H_
#define PELLIX_BASE_ERROR_H_

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pellix {

// A sentinel is an error identity. Declare as
//   inline constexpr Sentinel kErrDiskFull{"the disk is full"};
// ("inline constexpr", so every translation unit shares one object).
struct Sentinel {
  const char* text;
};

// A native OS error code, kept so error classes can be decided from the code
// rather than from text.
struct NativeCode {
  enum class Domain : uint8_t { kErrno, kWin32 };
  Domain domain;
  int64_t value;
  bool operator==(const NativeCode&) const = default;
};

class [[nodiscard]] Error {
 public:
  // The ok value.
  Error() = default;

  // A new error with its own text.
  static Error New(std::string text);
  // The error that is this sentinel; its text is the sentinel's.
  static Error From(const Sentinel& s);
  // A new error with the sentinel identity but its own text.
  static Error From(const Sentinel& s, std::string text);
  // A new error carrying a native OS code; the caller supplies the full text.
  static Error Native(std::string text, NativeCode code);

  // Wrap `cause` with a prefix: Text() is "text: <cause text>". Wrapping an ok
  // error gives ok (so Wrap can be used unconditionally on results).
  static Error Wrap(const Error& cause, std::string text);
  // Wrap `cause` keeping it reachable for Is/As/Code but with `text` as the
  // complete text (the cause's text is not appended).
  static Error WrapOpaque(const Error& cause, std::string text);
  // Wrap with a sentinel identity: Text() is "text: <cause text>".
  static Error Wrap(const Error& cause, const Sentinel& s, std::string text);

  // A copy of this error with a typed detail attached at the top link; As<T>
  // finds it. Attaching to ok gives ok.
  template <class T>
  Error WithDetail(T detail) const;

  bool ok() const { return link_ == nullptr; }

  // The whole text of the chain ("" for ok).
  std::string Text() const;
  // The next error down the chain (ok at the bottom).
  Error Cause() const;
  // The last link of the chain by itself: for an OS failure the system's
  // own message ("access is denied"), whatever the wrappers above it say.
  // Itself for a single link; ok for ok.
  Error Innermost() const;
  // The first native code in the chain, if any.
  std::optional<NativeCode> Code() const;

  // True when any link in the chain has this sentinel identity.
  bool Is(const Sentinel& s) const;

  // The first detail of type T in the chain, or nullptr.
  template <class T>
  const T* As() const;

 private:
  struct Link {
    std::string text;
    bool append_cause = true;
    const Sentinel* sentinel = nullptr;
    std::optional<NativeCode> code;
    std::any detail;
    std::shared_ptr<const Link> cause;
  };
  explicit Error(std::shared_ptr<const Link> l) : link_(std::move(l)) {}

  std::shared_ptr<const Link> link_;
};

inline bool Is(const Error& err, const Sentinel& s) { return err.Is(s); }

template <class T>
const T* As(const Error& err) {
  return err.As<T>();
}

template <class T>
Error Error::WithDetail(T detail) const {
  if (!link_) return *this;
  auto l = std::make_shared<Link>(*link_);
  if (l->detail.has_value()) {
    // Keep the existing detail reachable: push a transparent link above.
    auto top = std::make_shared<Link>();
    top->text = "";
    top->cause = link_;
    top->detail = std::move(detail);
    return Error(std::move(top));
  }
  l->detail = std::move(detail);
  return Error(std::move(l));
}

template <class T>
const T* Error::As() const {
  for (const Link* l = link_.get(); l; l = l->cause.get()) {
    if (const T* p = std::any_cast<T>(&l->detail)) return p;
  }
  return nullptr;
}

// Result<T>: a value or a (non-ok) Error, shaped like std::expected.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "use Error directly");

 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    if (err_.ok()) err_ = Error::New("internal error: ok error used as a result");
  }
  template <class U,
            std::enable_if_t<std::is_convertible_v<U&&, T> &&
                                 !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, Error>,
                             int> = 0>
  Result(U&& v) : value_(T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T value_or(T def) const& { return ok() ? *value_ : std::move(def); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace pellix

#define PELLIX_CONCAT_INNER_(a, b) a##b
#define PELLIX_CONCAT_(a, b) PELLIX_CONCAT_INNER_(a, b)

// Returns the error from the enclosing function when `expr` (an Error) is not ok.
#define PELLIX_RETURN_IF_ERROR(expr)                   \
  do {                                                 \
    ::pellix::Error pellix_err_ = (expr);              \
    if (!pellix_err_.ok()) return pellix_err_;         \
  } while (0)

// PELLIX_ASSIGN_OR_RETURN(auto x, Foo()); declares/assigns x from a Result or
// returns its error.
#define PELLIX_ASSIGN_OR_RETURN(lhs, expr) \
  PELLIX_ASSIGN_OR_RETURN_IMPL_(PELLIX_CONCAT_(pellix_res_, __LINE__), lhs, expr)
#define PELLIX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return tmp.error();                  \
  lhs = std::move(tmp).value()

#endif  // PELLIX_BASE_ERROR_H_
