// The WHATWG URL parser that browsers share: the basic URL parser, its host parser (domains, IPv4
// in all the forms browsers read, IPv6) and its serialiser, for the special schemes http and
// https. Every other scheme is refused where the parser reads it, so the states of file and
// non-special addresses are left out.

#include "address/url.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/names.h"

namespace sd {

namespace {

// Bytes are read as unsigned char, 0 to 255, so -1 in an int cannot be mistaken for one, not even
// for a NUL or 0xFF in the input.
constexpr int kEnd = -1;  // the end of the input, apart from every byte
constexpr char kForbiddenCharacter[] = "the host name holds a character no host may hold";

// The parser's working form. The path is a list of segments without their slashes, so that ".."
// can drop one from the end: "/a/" is held as "a" and an empty segment.
struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;  // serialised: a lower-case domain, dotted IPv4 or bracketed IPv6
  long port = -1;    // -1: the scheme's default
  std::vector<std::string> path;
  // Kept apart from the text, so that an address ending in a bare "?" stays distinct from one
  // without a query; has_fragment does the same for "#".
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

Outcome refused(const std::string& why) {
  return refused_address(why);
}

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Folds ASCII letters alone, whatever the locale; other bytes pass through unchanged.
char lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// The WHATWG percent-encode sets; each holds the C0 controls and every byte from 0x7F up.
enum class EncodeSet { kFragment, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // This test has to come before the searches below: strchr finds the terminator when asked for a
  // NUL, so a zero byte must not reach it. "%" is in none of the sets, which leaves escapes
  // already in the input as they stand.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kFragment:
      return std::strchr(" \"<>`", c) != nullptr;
    case EncodeSet::kSpecialQuery:
      return std::strchr(" \"#<>'", c) != nullptr;
    case EncodeSet::kPath:
      return std::strchr(" \"#<>?^`{}", c) != nullptr;
    case EncodeSet::kUserinfo:
      return std::strchr(" \"#<>?^`{}/:;=@[\\]|", c) != nullptr;
  }
  return true;
}

void append_encoded(int c, EncodeSet set, std::string* out) {
  const unsigned char byte = static_cast<unsigned char>(c);
  if (!in_set(byte, set)) {
    *out += static_cast<char>(byte);
    return;
  }
  append_percent_encoded(byte, out);
}

// One pass over the text: "%2541" becomes "%41" and is not decoded again. A "%" without two
// hexadecimal digits after it is kept as it is.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The result has at least one part, even for an empty text, so callers may use back() at once.
// Neighbouring and trailing separators give empty parts: "1." is "1" and "".
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// IPv4 ---------------------------------------------------------------------------------------

// One part of an IPv4 address: decimal, octal after a 0, hexadecimal after 0x. False when it is
// none. Values beyond any address are held at a bound above them.
bool ipv4_number(std::string part, std::uint64_t* value) {
  if (part.empty()) return false;
  int radix = 10;
  // The prefix is cut from the function's own copy of the part. "0x" alone leaves no digits and
  // counts as 0; a single "0" is too short for either prefix and is read as decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.erase(0, 2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.erase(0, 1);
    radix = 8;
  }
  *value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    // hex_value reads the digits of all three radixes, so the radix check is what turns down the 8
    // in "08" and the "a" in "1a".
    if (digit < 0 || digit >= radix) return false;
    *value = *value * radix + digit;
    // Holding the value at 2^40 keeps the next step, at most 2^40 * 16 + 15, well within 64 bits
    // however long the part is, and 2^40 still fails each range check in parse_ipv4.
    if (*value > (std::uint64_t{1} << 40)) *value = std::uint64_t{1} << 40;
  }
  return true;
}

// A domain whose last label is a number is an IPv4 address, or nothing at all.
bool ends_in_a_number(const std::string& domain) {
  std::vector<std::string> parts = split(domain, '.');
  // One trailing dot is allowed, as in "1.2.3.4."; a lone empty part means that the domain itself
  // is empty.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string& last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos) return true;
  std::uint64_t ignored;
  return ipv4_number(last, &ignored);
}

// Reads one to four parts; the last one fills all the bytes the others leave. "127.1" gives 127
// and 1, the 1 may take up to 24 bits, and the sum 127 * 2^24 + 1 is written as 127.0.0.1.
Outcome parse_ipv4(const std::string& domain, std::string* host) {
  const Outcome invalid = refused("the host " + domain + " is no IPv4 address");
  std::vector<std::string> parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Checked before the arithmetic below, which relies on one to four numbers: bits_left is then
  // 32, 24, 16 or 8.
  if (parts.size() > 4) return invalid;
  std::vector<std::uint64_t> numbers;
  for (const std::string& part : parts) {
    std::uint64_t number;
    if (!ipv4_number(part, &number)) return invalid;
    numbers.push_back(number);
  }
  // Each number but the last stands for a single byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid;
  }
  const std::size_t bits_left = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << bits_left)) return invalid;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                static_cast<unsigned>((address >> 16) & 255),
                static_cast<unsigned>((address >> 8) & 255), static_cast<unsigned>(address & 255));
  *host = text;
  return {};
}

// IPv6 ---------------------------------------------------------------------------------------

bool ipv6_pieces(const std::string& text, std::uint16_t address[8]) {
  // Reads the text between the brackets into eight pieces. The caller passes `address` zeroed: the
  // pieces that "::" stands for are not written, and the dotted form below builds on what is
  // there.
  const int n = static_cast<int>(text.size());
  const auto at = [&](int i) { return i < n ? static_cast<unsigned char>(text[i]) : kEnd; };
  int piece = 0, compress = -1, p = 0;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    // `compress` holds the index after the "::", counting one piece for it, so "::" stands for at
    // least one zero piece. -1 means that none has been seen.
    compress = ++piece;
  }
  while (at(p) != kEnd) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros on each side open.
      if (compress >= 0) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // At most four digits make a piece; a fifth is neither ":" nor the end and is refused below.
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // The last 32 bits written as an IPv4 address.
      if (length == 0 || piece > 6) return false;
      // The digits just read as hexadecimal are the first decimal number: go back and read them
      // again as such.
      p -= length;
      int numbers_seen = 0;
      while (at(p) != kEnd) {
        int part = -1;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return false;
          ++p;
        }
        if (!is_digit(at(p))) return false;
        while (is_digit(at(p))) {
          if (part == 0) return false;  // no leading zeros
          part = (part < 0 ? 0 : part * 10) + (at(p) - '0');
          if (part > 255) return false;
          ++p;
        }
        // Two numbers share a piece: for "1.2" it becomes 1, then 1 * 0x100 + 2 = 0x0102. The
        // index moves on after the second and the fourth.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused. In "1::" the second colon is still to come here, and
      // the next turn of the loop reads it as the compression.
      if (at(p) == kEnd) return false;
    } else if (at(p) != kEnd) {
      return false;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // The pieces after the "::" were stored right behind it and now move to the end, the last one
  // first, while zeros take their places. For "::1", compress is 1 and piece 2, so one swap brings
  // address[1] to address[7].
  if (compress >= 0) {
    int swaps = piece - compress;
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps) {
      std::swap(address[piece], address[compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

std::string serialise_ipv6(const std::uint16_t address[8]) {
  // The first longest run of two or more zero pieces is written as "::".
  int run_start = -1, run_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // run_length starts at 1, so a single zero piece does not qualify, and the strict comparison
    // keeps the first of two equally long runs.
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j > i ? j : i + 1;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == run_start) {
      // The piece before the run has already written its own colon, so one more completes the
      // "::"; at the start there is no such piece and both are written here.
      out += i == 0 ? "::" : ":";
      // One less than the run, since the loop's own step adds the last.
      i += run_length - 1;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", address[i]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Domains ------------------------------------------------------------------------------------

bool valid_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = text[i];
    int length = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes 0xC0 and 0xC1 are left out of this range because they could start only overlong
      // forms of ASCII characters.
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its bytes are read.
    if (i + length > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      const unsigned char next = text[i + k];
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // The least code point that needs each length, indexed by length. It catches overlong forms
    // that the lead byte does not give away: E0 80 80 yields 0, below 0x800. The test after it
    // also refuses surrogates and values beyond 0x10FFFF.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// The code points that no domain may hold, after its conversion to ASCII.
bool forbidden_in_domain(unsigned char c) {
  // The range test takes the NUL, which strchr would otherwise find as its terminator. "%" is
  // forbidden because the host has been decoded once by now and none may be left.
  return c <= 0x20 || c >= 0x7F || std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

// Tells parse_host which ASCII names still need domain_to_ascii: those with a label that begins
// with "xn--", in either case. Other ASCII names are merely lower-cased.
bool has_punycode_label(const std::string& domain) {
  for (const std::string& label : split(domain, '.')) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
  }
  return false;
}

// Turns the host as written into its serialised form. The order matters: escapes are decoded
// first, then the name is converted to ASCII, and the forbidden characters are looked for in the
// result, so that a "%2F" decoded to a slash is caught as well.
Outcome parse_host(const std::string& text, std::string* host) {
  if (text[0] == '[') {
    std::uint16_t address[8] = {};
    // The test for the closing bracket comes first: it turns down a lone "[", so the text has at
    // least two characters when size() - 2 is worked out.
    if (text.back() != ']' || !ipv6_pieces(text.substr(1, text.size() - 2), address)) {
      return refused("the host is no IPv6 address");
    }
    *host = serialise_ipv6(address);
    return {};
  }
  const std::string domain = percent_decode(text);
  // A NUL would end the name early for the conversion below; no host holds one anyway.
  if (domain.find('\0') != std::string::npos) {
    return refused(kForbiddenCharacter);
  }
  std::string ascii;
  bool plain = true;
  for (unsigned char c : domain) plain = plain && c < 0x80;
  if (plain && !has_punycode_label(domain)) {
    for (char c : domain) ascii += lower(c);
  } else if (!valid_utf8(domain)) {
    return refused("the host name is not UTF-8");
  } else if (!domain_to_ascii(domain, &ascii)) {
    return refused("the host name is no valid international domain name");
  }
  // The parser passes no empty host, and neither decoding nor lower-casing empties one, so this is
  // for a conversion that leaves nothing.
  if (ascii.empty()) return refused("no host");
  for (unsigned char c : ascii) {
    if (forbidden_in_domain(c)) return refused(kForbiddenCharacter);
  }
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii, host);
  *host = ascii;
  return {};
}

// Paths --------------------------------------------------------------------------------------

bool single_dot(const std::string& segment) {
  // The segment has been through the path encoding, which leaves "%" alone, so an escaped dot
  // arrives here still escaped and counts as a dot.
  return segment == "." || segment == "%2e" || segment == "%2E";
}

bool double_dot(const std::string& segment) {
  // The forms below have 2 to 6 characters, from ".." to "%2e%2e"; other lengths need no folding.
  if (segment.size() < 2 || segment.size() > 6) return false;
  std::string folded;
  for (char c : segment) folded += lower(c);
  return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

void shorten(std::vector<std::string>* path) {
  // At the root there is nothing to drop, so surplus ".." segments have no effect: "/../../a" is
  // "/a".
  if (!path->empty()) path->pop_back();
}

// The kScheme state lets through http and https alone, so whatever is not https is http here.
long default_port(const std::string& scheme) {
  return scheme == "https" ? 443 : 80;
}

// The parser -----------------------------------------------------------------------------------

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kPathStart,
  kPath,
  kQuery,
  kFragment,
};

std::string trimmed(const std::string& input) {
  return trimmed_address(input);
}

bool ends_authority(int c) {
  // A backslash ends the authority just as a slash does, as browsers read http and https
  // addresses.
  return c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#';
}

void copy_authority(const Url& from, Url* to) {
  to->username = from.username;
  to->password = from.password;
  to->host = from.host;
  to->port = from.port;
}

// A state machine that takes one character per turn. A state that has to leave its character to
// the next one steps p back, so that the loop's ++p returns to it. `url` must come in fresh, since
// user name, password, path, query and fragment are appended to; after a refusal it may be partly
// filled.
Outcome parse(const std::string& input, const Url* base, Url* url) {
  const std::string in = trimmed(input);
  const long n = static_cast<long>(in.size());
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  // The loop runs once past the last character, so that the state then current sees kEnd and can
  // store what it has gathered in `buffer`. p is signed because it goes back to -1.
  for (long p = 0; p <= n; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : kEnd;
    const int next = p + 1 < n ? static_cast<unsigned char>(in[p + 1]) : kEnd;
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer += lower(c);
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;
      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(c);
        } else if (c == ':') {
          if (buffer != "http" && buffer != "https") {
            return refused("only http and https are fetched, not " + buffer + ":");
          }
          url->scheme = buffer;
          buffer.clear();
          state = base != nullptr && base->scheme == url->scheme
                      ? State::kSpecialRelativeOrAuthority
                      : State::kSpecialAuthoritySlashes;
        } else {
          buffer.clear();
          state = State::kNoScheme;
          p = -1;  // read again from the start, as an address without a scheme
        }
        break;
      case State::kNoScheme:
        if (base == nullptr) return refused("not a web address");
        state = State::kRelative;
        --p;
        break;
      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && next == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;
      case State::kRelative:
        url->scheme = base->scheme;
        if (c == '/' || c == '\\') {
          state = State::kRelativeSlash;
          break;
        }
        // Starts from the base's authority, path and query, then drops what the reference
        // replaces. Against "/a/b?q", "" keeps all three, "#f" adds a fragment to them, "?x"
        // replaces the query, and "c" gives "/a/c" without a query. The base's fragment is not
        // taken over.
        copy_authority(*base, url);
        url->path = base->path;
        url->has_query = base->has_query;
        url->query = base->query;
        if (c == '?') {
          url->has_query = true;
          url->query.clear();
          state = State::kQuery;
        } else if (c == '#') {
          url->has_fragment = true;
          state = State::kFragment;
        } else if (c != kEnd) {
          url->has_query = false;
          url->query.clear();
          shorten(&url->path);
          state = State::kPath;
          --p;
        }
        break;
      case State::kRelativeSlash:
        if (c == '/' || c == '\\') {
          // Two slashes name a new host, and just the base's scheme remains. After a single one
          // the authority stays the base's and the path starts anew from the root.
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else {
          copy_authority(*base, url);
          state = State::kPath;
          --p;
        }
        break;
      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && next == '/') {
          ++p;
        } else {
          --p;
        }
        break;
      case State::kSpecialAuthorityIgnoreSlashes:
        // Any run of slashes and backslashes leads to the host.
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;
      case State::kAuthority:
        if (c == '@') {
          // The last @ ends the user information; earlier ones belong to it.
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // The first colon parts name and password. Later ones belong to the password and are
            // encoded as %3A; the flag outlasts an "@", so what follows a second one still goes to
            // the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(static_cast<unsigned char>(b), EncodeSet::kUserinfo,
                           password_token_seen ? &url->password : &url->username);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return refused("no host after the user name");
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::kHost:
        // Within brackets a colon belongs to the IPv6 address; outside them it begins the port.
        if ((c == ':' && !inside_brackets) || ends_authority(c)) {
          if (buffer.empty()) return refused("no host");
          const Outcome host = parse_host(buffer, &url->host);
          if (!host.ok()) return host;
          buffer.clear();
          if (c == ':') {
            state = State::kPort;
          } else {
            state = State::kPathStart;
            --p;
          }
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::kPort:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_authority(c)) {
          if (!buffer.empty()) {
            long port = 0;
            for (char d : buffer) {
              port = port * 10 + (d - '0');
              // Checked after every digit, so a long run of digits cannot overflow; leading zeros
              // do no harm.
              if (port > 65535) return refused("the port is not a number from 0 to 65535");
            }
            url->port = port == default_port(url->scheme) ? -1 : port;
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return refused("the port is not a number from 0 to 65535");
        }
        break;
      case State::kPathStart:
        state = State::kPath;
        if (c != '/' && c != '\\') --p;
        break;
      case State::kPath:
        if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = c == '/' || c == '\\';
          if (double_dot(buffer)) {
            shorten(&url->path);
            // A dot segment at the end of the path leaves an empty one in its place, which keeps
            // the closing slash: "/a/b/.." becomes "/a/". Before a slash none is added, since the
            // next segment follows anyway.
            if (!slash) url->path.emplace_back();
          } else if (single_dot(buffer)) {
            if (!slash) url->path.emplace_back();
          } else {
            // Empty segments are kept, so "/a//b" retains both slashes.
            url->path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url->has_query = true;
            state = State::kQuery;
          } else if (c == '#') {
            url->has_fragment = true;
            state = State::kFragment;
          }
        } else {
          append_encoded(c, EncodeSet::kPath, &buffer);
        }
        break;
      case State::kQuery:
        // The query is gathered raw and encoded in one go at its end, which may be the end of the
        // input.
        if (c == '#' || c == kEnd) {
          for (char b : buffer) {
            append_encoded(static_cast<unsigned char>(b), EncodeSet::kSpecialQuery, &url->query);
          }
          buffer.clear();
          if (c == '#') {
            url->has_fragment = true;
            state = State::kFragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::kFragment:
        if (c != kEnd) append_encoded(c, EncodeSet::kFragment, &url->fragment);
        break;
    }
  }
  return {};
}

// The parser's address in the parts it hands on.
WebAddress parts_of(const Url& url) {
  WebAddress address;
  address.scheme = url.scheme;
  address.userinfo = url.username;
  // An empty password leaves no trace: "user:@h" is handed on with the userinfo "user".
  if (!url.password.empty()) address.userinfo += ":" + url.password;
  address.host = url.host;
  address.port = url.port;
  // One slash before each segment, so an empty last one gives the closing slash: "a" and "" become
  // "/a/".
  for (const std::string& segment : url.path) address.path += "/" + segment;
  address.has_query = url.has_query;
  address.query = url.query;
  address.has_fragment = url.has_fragment;
  address.fragment = url.fragment;
  return address;
}

// The parts back in the parser's form, to resolve against.
Url url_of(const WebAddress& address) {
  Url url;
  url.scheme = address.scheme;
  // The first colon is the divider, as the parser encodes any other in the userinfo. Without one,
  // substr takes the whole text as the name.
  const std::size_t colon = address.userinfo.find(':');
  url.username = address.userinfo.substr(0, colon);
  if (colon != std::string::npos) url.password = address.userinfo.substr(colon + 1);
  url.host = address.host;
  url.port = address.port;
  // The reverse of the joining in parts_of. Starting at 1 skips the leading slash, and the <= lets
  // a closing slash yield its empty segment: "/a/" gives "a" and "", "/" gives "", and an empty
  // path gives none.
  for (std::size_t start = 1; start <= address.path.size();) {
    const std::size_t end = std::min(address.path.find('/', start), address.path.size());
    url.path.push_back(address.path.substr(start, end - start));
    start = end + 1;
  }
  url.has_query = address.has_query;
  url.query = address.query;
  url.has_fragment = address.has_fragment;
  url.fragment = address.fragment;
  return url;
}

}  // namespace

Outcome refused_address(const std::string& why) {
  return {kRefused, "refused address: " + why};
}

std::string trimmed_address(const std::string& input) {
  // Controls and blanks go from the two ends, but within the address tabs and line ends alone are
  // dropped; a space there stays and is left to the parser.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string kept;
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') kept += input[i];
  }
  return kept;
}

// Takes an int so that kEnd, and a char that is negative, can be passed directly; both yield -1.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_percent_encoded(unsigned char byte, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  *out += '%';
  *out += kHex[byte >> 4];
  *out += kHex[byte & 15];
}

// `base` is copied into the parser's form first and `address` is written last, on success alone. A
// refusal thus leaves `address` as it was, and both may be the same object.
Outcome parse_web_address(const std::string& input, const WebAddress* base, WebAddress* address) {
  Url base_url;
  if (base != nullptr) base_url = url_of(*base);
  Url parsed_url;
  const Outcome parsed = parse(input, base == nullptr ? nullptr : &base_url, &parsed_url);
  if (!parsed.ok()) return parsed;
  *address = parts_of(parsed_url);
  return {};
}

// Follows the kSchemeStart and kScheme states without refusing any scheme. A character that no
// scheme holds, or the lack of a colon, gives the empty result: "a/b:c" has none, while
// "localhost:80" yields "localhost".
std::string scheme_of(const std::string& input) {
  const std::string in = trimmed(input);
  if (in.empty() || !is_alpha(static_cast<unsigned char>(in[0]))) return "";
  std::string scheme;
  for (char c : in) {
    if (c == ':') return scheme;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return "";
    scheme += lower(c);
  }
  return "";
}

}  // namespace sd
