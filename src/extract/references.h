#pragma once
// Character references in the quoted attribute values that name pictures (src, lz_src,
// data-objurl, alt), decoded as a browser decodes an attribute value, so that `&amp;` in an
// address is the `&` the server expects.

/// Decodes, in place and in one pass, the references to printable ASCII characters (0x20 to
/// 0x7E): `&amp;` `&lt;` `&gt;` `&quot;` `&apos;` and numeric ones (`&#38;`, `&#x26;`). Every
/// other reference, and a malformed one, stays as it stands: the page's encoding is unknown, so
/// no other character is turned into bytes. The value never grows.
void decode_references(char* value);
