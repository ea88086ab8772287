#include "base/error.h"

namespace pellix {

Error Error::New(std::string text) {
  auto l = std::make_shared<Link>();
  l->text = std::move(text);
  return Error(std::move(l));
}

Error Error::From(const Sentinel& s) { return From(s, s.text); }

Error Error::From(const Sentinel& s, std::string text) {
  auto l = std::make_shared<Link>();
  l->text = std::move(text);
  l->sentinel = &s;
  return Error(std::move(l));
}

Error Error::Native(std::string text, NativeCode code) {
  auto l = std::make_shared<Link>();
  l->text = std::move(text);
  l->code = code;
  return Error(std::move(l));
}

Error Error::Wrap(const Error& cause, std::string text) {
  if (cause.ok()) return cause;
  auto l = std::make_shared<Link>();
  l->text = std::move(text);
  l->cause = cause.link_;
  return Error(std::move(l));
}

Error Error::WrapOpaque(const Error& cause, std::string text) {
  if (cause.ok()) return cause;
  auto l = std::make_shared<Link>();
  l->text = std::move(text);
  l->append_cause = false;
  l->cause = cause.link_;
  return Error(std::move(l));
}

Error Error::Wrap(const Error& cause, const Sentinel& s, std::string text) {
  if (cause.ok()) return cause;
  auto l = std::make_shared<Link>();
  l->text = std::move(text);
  l->sentinel = &s;
  l->cause = cause.link_;
  return Error(std::move(l));
}

std::string Error::Text() const {
  std::string out;
  for (const Link* l = link_.get(); l; l = l->cause.get()) {
    if (!l->text.empty()) {
      if (!out.empty()) out += ": ";
      out += l->text;
    }
    if (!l->append_cause) break;
  }
  return out;
}

Error Error::Cause() const {
  if (!link_) return Error();
  return Error(link_->cause);
}

Error Error::Innermost() const {
  const Link* l = link_.get();
  if (!l) return Error();
  std::shared_ptr<const Link> last = link_;
  while (last->cause) last = last->cause;
  return Error(std::move(last));
}

std::optional<NativeCode> Error::Code() const {
  for (const Link* l = link_.get(); l; l = l->cause.get()) {
    if (l->code) return l->code;
  }
  return std::nullopt;
}

bool Error::Is(const Sentinel& s) const {
  for (const Link* l = link_.get(); l; l = l->cause.get()) {
    if (l->sentinel == &s) return true;
  }
  return false;
}

}  // namespace pellix
