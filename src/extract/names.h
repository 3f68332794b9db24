#pragma once
// Local file names: derived from a picture's address, then made one file name directly inside the
// pictures folder. The destinations are working buffers of N bytes.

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
