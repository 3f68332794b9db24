#pragma once
// What the downloader needs of its system beyond the output file (output_file.h): the terminal.
// platform_posix.cpp and platform_win32.cpp implement both.

#include <cstddef>

namespace sd {

/// True when standard error shows on a terminal.
bool stderr_is_terminal();

/// The terminal's width in columns; 80 when it cannot be told.
std::size_t terminal_width();

}  // namespace sd
