// URL: a small, portable parser for the web addresses the client handles
// (the server base address, signed download links, redirect targets, the
// update manifest and its download link, the status page's links and
// form fields).
//
// It follows the generic syntax scheme://userinfo@host:port/path?query#frag
// closely enough for those uses: the scheme is lower-cased, the host keeps
// its letter case and its port, the path and query stay in their escaped
// (wire) form, so String() gives back what was parsed. Values are plain data;
// thread-compatible.
#ifndef PELLIX_BASE_URL_H_
#define PELLIX_BASE_URL_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellix {

struct URL {
  std::string scheme;    // lower case; empty for a relative reference
  std::string opaque;    // the rest of "scheme:opaque" addresses without "//"
  std::string userinfo;  // escaped form, without the "@"
  bool has_userinfo = false;
  std::string host;      // host[:port], IPv6 literals in brackets
  std::string path;      // escaped form
  std::string raw_query; // without the "?"
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;  // without the "#"
  bool has_fragment = false;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text after the host, empty when none.
  std::string Port() const;
  // The address in text form.
  std::string String() const;
  // The path and query as sent in a request line ("/" when the path is empty).
  std::string RequestURI() const;
};

// Parses an absolute address or a relative reference. Fails on control
// characters, bad percent escapes, bad ports and characters a host cannot
// hold.
Result<URL> ParseURL(std::string_view text);

// application/x-www-form-urlencoded escaping of one key or value: unreserved
// characters kept, blanks as "+", everything else as %XX.
std::string QueryEscape(std::string_view s);
// Decodes %XX and "+"; fails on a bad escape.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace pellix

#endif  // PELLIX_BASE_URL_H_
