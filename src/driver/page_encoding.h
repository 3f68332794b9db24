#pragma once
// The encoding of a page, found as a browser finds it: a byte order mark; else the charset of the
// reply's Content-Type; else a <meta charset> or http-equiv="Content-Type" found by the HTML
// standard's prescan of the page's first bytes. It says how the names a page gives its pictures
// are read as text.

#include <string>

#include "platform/platform.h"

struct PageEncoding {
  enum Kind {
    kUndeclared,  // nothing said (undeclared_encoding decides, once for the page)
    kUnread,      // an encoding that is not read here: names stay the page's bytes
    kKnown,       // `charset`
  };
  Kind kind = kUndeclared;
  platform::Charset charset = platform::Charset::kUtf8;
};

/// How many of a page's first bytes the prescan looks at.
constexpr std::size_t kPrescanBytes = 1024;

/// The encoding an Encoding-standard label names (ASCII blanks around it and letter case do not
/// matter): the GB18030 decoder for gb2312, gbk, x-gbk and gb18030, windows-1252 for iso-8859-1
/// and latin1, and so on. kUnread for any other non-empty label, kUndeclared for an empty one.
PageEncoding encoding_of_label(const std::string& label);

/// The encoding a <meta> names within `head` (the page's first kPrescanBytes bytes), read as the
/// HTML standard's prescan reads them; kUndeclared when none does.
PageEncoding prescan_for_encoding(const std::string& head);

/// The page's encoding from the start of the page and the charset label of its reply's
/// Content-Type (empty when it had none).
PageEncoding page_encoding_of(const std::string& head, const std::string& content_type_label);

/// What a page that says nothing of its encoding is read in, decided once for the whole page as a
/// browser decides it: UTF-8 when the page file at `path` is UTF-8 throughout (up to a 0x1A,
/// where the page ends), GBK otherwise (the legacy encoding of the people this tool is for).
PageEncoding undeclared_encoding(const std::string& path);
