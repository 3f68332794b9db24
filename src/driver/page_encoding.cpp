/*
 * Decides which charset a page is read in. page_encoding_of tries a byte order mark, then the
 * Content-Type label, then a <meta> found by Prescan in the head. When none of them tells,
 * undeclared_encoding can choose between UTF-8 and GB18030 from the whole file. Labels from either
 * source go through encoding_of_label, so both are matched by the same table.
 */
#include "driver/page_encoding.h"

#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace {

using platform::Charset;

// `name` must be in lower case, since labels are lowered before they are compared with it.
struct Label {
  const char* name;
  Charset charset;
};

// The Encoding standard's labels of the encodings read here.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", Charset::kUtf8},
    {"unicode11utf8", Charset::kUtf8},
    {"unicode20utf8", Charset::kUtf8},
    {"utf-8", Charset::kUtf8},
    {"utf8", Charset::kUtf8},
    {"x-unicode20utf8", Charset::kUtf8},
    {"chinese", Charset::kGb18030},
    {"csgb2312", Charset::kGb18030},
    {"csiso58gb231280", Charset::kGb18030},
    {"gb2312", Charset::kGb18030},
    {"gb_2312", Charset::kGb18030},
    {"gb_2312-80", Charset::kGb18030},
    {"gbk", Charset::kGb18030},
    {"iso-ir-58", Charset::kGb18030},
    {"x-gbk", Charset::kGb18030},
    {"gb18030", Charset::kGb18030},
    {"big5", Charset::kBig5},
    {"big5-hkscs", Charset::kBig5},
    {"cn-big5", Charset::kBig5},
    {"csbig5", Charset::kBig5},
    {"x-x-big5", Charset::kBig5},
    {"csshiftjis", Charset::kShiftJis},
    {"ms932", Charset::kShiftJis},
    {"ms_kanji", Charset::kShiftJis},
    {"shift-jis", Charset::kShiftJis},
    {"shift_jis", Charset::kShiftJis},
    {"sjis", Charset::kShiftJis},
    {"windows-31j", Charset::kShiftJis},
    {"x-sjis", Charset::kShiftJis},
    {"ansi_x3.4-1968", Charset::kWindows1252},
    {"ascii", Charset::kWindows1252},
    {"cp1252", Charset::kWindows1252},
    {"cp819", Charset::kWindows1252},
    {"csisolatin1", Charset::kWindows1252},
    {"ibm819", Charset::kWindows1252},
    {"iso-8859-1", Charset::kWindows1252},
    {"iso-ir-100", Charset::kWindows1252},
    {"iso8859-1", Charset::kWindows1252},
    {"iso88591", Charset::kWindows1252},
    {"iso_8859-1", Charset::kWindows1252},
    {"iso_8859-1:1987", Charset::kWindows1252},
    {"l1", Charset::kWindows1252},
    {"latin1", Charset::kWindows1252},
    {"us-ascii", Charset::kWindows1252},
    {"windows-1252", Charset::kWindows1252},
    {"x-cp1252", Charset::kWindows1252},
};

// The labels of UTF-16, which a <meta> cannot truly declare: the prescan reads them as UTF-8.
constexpr const char* kUtf16Labels[] = {"csunicode", "iso-10646-ucs-2", "ucs-2",
                                        "unicode",   "unicodefeff",     "unicodefffe",
                                        "utf-16",    "utf-16be",        "utf-16le"};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Changes ASCII letters only and ignores the locale, so the bytes of multibyte characters stay as
// they are.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string trimmed_lower(const std::string& label) {
  std::size_t begin = 0, end = label.size();
  while (begin < end && is_blank(label[begin])) ++begin;
  while (end > begin && is_blank(label[end - 1])) --end;
  std::string text;
  for (std::size_t i = begin; i < end; ++i) text += lower(label[i]);
  return text;
}

bool is_utf16_label(const std::string& label) {
  const std::string text = trimmed_lower(label);
  for (const char* name : kUtf16Labels) {
    if (text == name) return true;
  }
  return false;
}

// The HTML standard's prescan, over the bytes of `head`.
class Prescan {
 public:
  explicit Prescan(const std::string& head) : head_(head) {}

  // Each branch leaves `pos_` on the last byte it consumed, usually a '>', and the loop's own step
  // moves past it. A construct that never closes ends the scan with nothing found.
  PageEncoding run() {
    for (; pos_ < head_.size(); ++pos_) {
      if (at("<!--")) {
        // The "--" that opens the comment may be the one that closes it.
        const std::size_t end = head_.find("-->", pos_ + 2);
        if (end == std::string::npos) break;
        pos_ = end + 2;
      } else if (at_meta()) {
        // Moves to the blank or slash after "<meta", where attribute can begin.
        pos_ += 5;
        PageEncoding found;
        if (meta(&found)) return found;
      } else if (at_tag()) {
        while (pos_ < head_.size() && !is_blank(head_[pos_]) && head_[pos_] != '>') ++pos_;
        // The attributes are read and dropped so that a '>' or a "<meta" inside a quoted value is
        // not taken for markup.
        std::string name, value;
        while (attribute(&name, &value)) {
        }
      } else if (at("<!") || at("</") || at("<?")) {
        const std::size_t end = head_.find('>', pos_ + 2);
        if (end == std::string::npos) break;
        pos_ = end;
      }
    }
    return {};
  }

 private:
  bool at(const char* text) const { return head_.compare(pos_, std::strlen(text), text) == 0; }

  bool at_meta() const {
    // Six bytes are needed: "<meta" and the one after it, which tells <meta> from a longer tag
    // name.
    if (pos_ + 6 > head_.size() || head_[pos_] != '<') return false;
    for (std::size_t i = 1; i < 5; ++i) {
      if (lower(head_[pos_ + i]) != "<meta"[i]) return false;
    }
    return is_blank(head_[pos_ + 5]) || head_[pos_ + 5] == '/';
  }

  bool at_tag() const {
    const std::size_t letter = pos_ + (at("</") ? 2 : 1);
    if (head_[pos_] != '<' || letter >= head_.size()) return false;
    const char c = lower(head_[letter]);
    return c >= 'a' && c <= 'z';
  }

  // The attributes of a <meta>, up to its '>': true, with `found`, when they name an encoding.
  bool meta(PageEncoding* found) {
    // The leading line feed lets a search for a name between two line feeds match whole names
    // only; a name cannot hold one, as a blank ends it.
    std::string names = "\n";  // the names seen, each ended by a line feed
    bool got_pragma = false;
    enum { kUnset, kNeeded, kNotNeeded } need_pragma = kUnset;
    std::string charset;
    std::string name, value;
    while (attribute(&name, &value)) {
      // The first attribute of a name counts and later repeats are ignored.
      if (names.find("\n" + name + "\n") != std::string::npos) continue;
      names += name + "\n";
      if (name == "http-equiv") {
        got_pragma = got_pragma || value == "content-type";
      } else if (name == "content" && charset.empty()) {
        if (charset_in_content(value, &charset)) need_pragma = kNeeded;
      } else if (name == "charset") {
        charset = value;
        need_pragma = kNotNeeded;
      }
    }
    // A charset taken from `content` counts only beside http-equiv="content-type", whichever of
    // the two comes first; a `charset` attribute needs no such partner.
    if (need_pragma == kUnset || (need_pragma == kNeeded && !got_pragma)) return false;
    if (is_utf16_label(charset)) charset = "utf-8";
    *found = encoding_of_label(charset);
    // A label outside the table gives kUnread, which also counts as found and ends the scan.
    return found->kind != PageEncoding::kUndeclared;
  }

  // The HTML standard's "get an attribute": false at the tag's '>' or the end of the bytes.
  bool attribute(std::string* name, std::string* value) {
    name->clear();
    value->clear();
    while (pos_ < head_.size() && (is_blank(head_[pos_]) || head_[pos_] == '/')) ++pos_;
    if (pos_ >= head_.size() || head_[pos_] == '>') return false;
    for (;; ++pos_) {
      if (pos_ >= head_.size()) return false;
      const char c = head_[pos_];
      // A '=' before any name byte falls through and becomes part of the name.
      if (c == '=' && !name->empty()) {
        ++pos_;
        break;
      }
      if (is_blank(c)) {
        while (pos_ < head_.size() && is_blank(head_[pos_])) ++pos_;
        if (pos_ >= head_.size()) return false;
        // After blanks, anything but '=' starts the next attribute, so this one has an empty
        // value.
        if (head_[pos_] != '=') return true;
        ++pos_;
        break;
      }
      if (c == '/' || c == '>') return true;
      *name += lower(c);
    }
    while (pos_ < head_.size() && is_blank(head_[pos_])) ++pos_;
    if (pos_ >= head_.size()) return false;
    const char quote = head_[pos_];
    if (quote == '"' || quote == '\'') {
      for (++pos_; pos_ < head_.size(); ++pos_) {
        if (head_[pos_] == quote) {
          ++pos_;
          return true;
        }
        *value += lower(head_[pos_]);
      }
      // The bytes ended inside the quotes: false makes the caller ignore the cut value.
      return false;
    }
    // As in <meta charset=>: the value is empty, and `pos_` stays on the '>' so that the next call
    // ends the tag.
    if (quote == '>') return true;
    for (; pos_ < head_.size(); ++pos_) {
      if (is_blank(head_[pos_]) || head_[pos_] == '>') return true;
      *value += lower(head_[pos_]);
    }
    return false;
  }

  // The HTML standard's extraction of a character encoding from a <meta>'s content.
  static bool charset_in_content(const std::string& content, std::string* charset) {
    for (std::size_t pos = 0;;) {
      pos = content.find("charset", pos);
      if (pos == std::string::npos) return false;
      pos += 7;
      while (pos < content.size() && is_blank(content[pos])) ++pos;
      // A "charset" without '=' is passed over and the search goes on from here: "charset;
      // charset=gbk" gives gbk.
      if (pos >= content.size() || content[pos] != '=') continue;
      ++pos;
      while (pos < content.size() && is_blank(content[pos])) ++pos;
      if (pos >= content.size()) return false;
      const char quote = content[pos];
      if (quote == '"' || quote == '\'') {
        const std::size_t end = content.find(quote, pos + 1);
        // An opening quote without its partner means no charset at all, not the rest of the text.
        if (end == std::string::npos) return false;
        *charset = content.substr(pos + 1, end - pos - 1);
        return true;
      }
      // Unquoted, the value runs to a blank or semicolon: "text/html; charset=gb2312; x" gives
      // gb2312.
      std::size_t end = pos;
      while (end < content.size() && !is_blank(content[end]) && content[end] != ';') ++end;
      *charset = content.substr(pos, end - pos);
      return true;
    }
  }

  // Only a reference, so the string must outlive the scan; the temporary in prescan_for_encoding
  // lasts until run returns.
  const std::string& head_;
  std::size_t pos_ = 0;
};

}  // namespace

PageEncoding encoding_of_label(const std::string& label) {
  const std::string text = trimmed_lower(label);
  if (text.empty()) return {};
  for (const Label& known : kLabels) {
    if (text == known.name) return {PageEncoding::kKnown, known.charset};
  }
  // The label is there but not in the table. The charset beside kUnread is a mere filler.
  return {PageEncoding::kUnread, Charset::kUtf8};
}

PageEncoding prescan_for_encoding(const std::string& head) {
  return Prescan(head.substr(0, kPrescanBytes)).run();
}

PageEncoding page_encoding_of(const std::string& head, const std::string& content_type_label) {
  if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) return {PageEncoding::kKnown, Charset::kUtf8};
  // A page in UTF-16 is no text of single bytes that the crawler could read names from.
  if (head.compare(0, 2, "\xFE\xFF") == 0 || head.compare(0, 2, "\xFF\xFE") == 0) {
    return {PageEncoding::kUnread, Charset::kUtf8};
  }
  // A UTF-16 label here gives kUnread, whereas the same label in a <meta> is read as UTF-8. An
  // unknown label also settles the matter: the <meta> is not consulted.
  const PageEncoding declared = encoding_of_label(content_type_label);
  if (declared.kind != PageEncoding::kUndeclared) return declared;
  return prescan_for_encoding(head);
}

// One malformed character anywhere before the end makes the page GB18030. A file that is empty or
// cannot be opened counts as UTF-8.
PageEncoding undeclared_encoding(const std::string& path) {
  bool utf8 = true;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    std::string text;  // what is not yet walked: the start of a character cut by a read
    char chunk[65536];
    bool ended = false;
    std::size_t got;
    while (utf8 && !ended && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      text.append(chunk, got);
      // The text ends at the first 0x1A byte; what follows has no say.
      const std::size_t end = text.find('\x1A');
      ended = end != std::string::npos;
      if (ended) text.resize(end);
      std::size_t i = 0;
      for (std::size_t length; i < text.size(); i += length) {
        length = sd::utf8_length_at(text, i);
        // No character is longer than four bytes, so a failure with four or more left is a real
        // one. With fewer, the character may only be cut by the read: of E4 B8 AD split after B8,
        // two bytes wait for the next chunk.
        if (length == 0 && (ended || text.size() - i >= 4)) utf8 = false;
        if (length == 0) break;
      }
      text.erase(0, i);
    }
    std::fclose(file);
    // Bytes still waiting at the end of the file are a character that was never completed.
    utf8 = utf8 && text.empty();
  }
  return {PageEncoding::kKnown, utf8 ? Charset::kUtf8 : Charset::kGb18030};
}
