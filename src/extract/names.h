#pragma once
// Local file names: derived from a picture's address or alt text, read as text in the page's
// encoding, then made one file name directly inside the pictures folder. The destinations are
// working buffers of N bytes.

#include <string>

#include "driver/page_encoding.h"

/// The last segment of the address, after its final '/', into `destination`. False, with
/// `destination` untouched, when the address has no '/' or ends in one.
bool FindLast(char* destination, const char* address);

/// Appends the address's extension, from its final '.' on, to the text in `destination`. False,
/// with `destination` untouched, when the address has no '.'. When the two would not fit, the
/// text in `destination` is cut so that the whole extension does.
bool FindFormAppend(char* destination, const char* address);

/// The address's extension without its '.', into `destination`. False, with `destination`
/// untouched, when the address has no '.' or ends in one.
bool FindForm(char* destination, const char* address);

/// The longest file name the file system takes, in bytes.
constexpr unsigned kMaxFileNameBytes = 255;

/// Turns whatever text `name` holds into one file name directly inside the pictures folder, in
/// place: a '/' becomes '_', an empty name and the names "." and ".." become underscores, and a
/// name too long for the file system is shortened, keeping its extension and whole characters.
/// A `copy` above 1 adds " (copy)" before the extension. Everything else stays byte for byte.
void confine_file_name(char* name, unsigned copy = 1);

/// The bytes of a name read from the page (an alt text, a part of an address) as UTF-8 text, in
/// the page's encoding (a page that declares none: UTF-8 when the bytes are, GBK otherwise), with
/// each control character as '_'. A page in an encoding not read here keeps its bytes.
std::string name_text(const std::string& bytes, const PageEncoding& encoding);

/// An alt text as a name: name_text with every character reference decoded (decode_all_references;
/// only the printable ASCII ones when the page's encoding is not read here).
std::string alt_name(const std::string& bytes, const PageEncoding& encoding);

/// The last segment of an address as a name: name_text with its percent-encoded bytes decoded
/// when they make UTF-8 text, as browsers name a saved file.
std::string segment_name(const std::string& bytes, const PageEncoding& encoding);

/// A name text in the characters of the file system's names (platform::file_system_name); the
/// bytes as they stand when the page's encoding is not read here.
std::string stored_name(const std::string& text, const PageEncoding& encoding);

/// The longest prefix of `text` of at most `limit` bytes that ends between two characters: of
/// UTF-8 when the text is UTF-8, otherwise of a double-byte code page such as 936.
std::size_t character_boundary(const std::string& text, std::size_t limit);
