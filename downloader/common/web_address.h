#pragma once
// A web address in parts, as the URL parser (address/url.h) leaves it and everyone else asks it.

#include <string>

namespace sd {

/// A web address in the parts the parser leaves it in, every part serialised: what the transfer,
/// the Referer and the progress line ask for, so that no one splits an address again.
struct WebAddress {
  std::string scheme;    // "http" or "https"
  std::string userinfo;  // "user" or "user:password"; empty without one
  std::string host;      // a lower-case domain, dotted IPv4, or bracketed IPv6
  long port = -1;        // -1: the scheme's default
  std::string path;      // from its first '/'
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  /// The port a connection goes to.
  long effective_port() const;
  /// "scheme://host" and ":port" when it is not the scheme's default.
  std::string origin() const;
  /// What a request names: the path and, when there is a query (an empty one too), '?' and it.
  std::string target() const;
  /// The whole address.
  std::string href() const;

  /// Two addresses are the same when every part is: when they serialise alike.
  bool operator==(const WebAddress& other) const { return href() == other.href(); }
  bool operator!=(const WebAddress& other) const { return !(*this == other); }
};

/// The address a picture is known by, as a stored file's record keeps it: without the user name and
/// password, which are no one's business who can read the file, and without a fragment, which
/// names no other resource. Two are one picture when sd::same_picture says so.
std::string picture_address(WebAddress url);

}  // namespace sd
