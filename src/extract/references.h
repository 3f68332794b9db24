#pragma once
// Character references in the quoted attribute values that name pictures (src, lz_src,
// data-objurl, alt), decoded as a browser decodes an attribute value, so that `&amp;` in an
// address is the `&` the server expects.

#include <string>

/// Decodes, in place and in one pass, the references to printable ASCII characters (0x20 to
/// 0x7E): `&amp;` `&lt;` `&gt;` `&quot;` `&apos;` and numeric ones (`&#38;`, `&#x26;`). Every
/// other reference, and a malformed one, stays as it stands: the page's encoding is unknown, so
/// no other character is turned into bytes. The value never grows.
void decode_references(char* value);

/// Decodes every character reference of a text in UTF-8 (an alt text read as text), in one pass:
/// numeric ones of any character (as browsers read them: none, a surrogate or beyond U+10FFFF is
/// U+FFFD, 0x80 to 0x9F are windows-1252's characters) and the named ones of HTML 4 and `&apos;`;
/// `&nbsp;` is a plain blank. A reference without its ';', or with a name not known, stays.
std::string decode_all_references(const std::string& text);
