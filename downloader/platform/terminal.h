#pragma once
// The downloader's terminal: where its progress line and reason lines go.

#include <cstddef>
#include <string>

namespace sd {

/// True when standard error shows on a terminal.
bool stderr_is_terminal();

/// The terminal's width in columns; 80 when it cannot be told.
std::size_t terminal_width();

/// Clears the progress line, when standard error is a terminal, from a signal handler (it does
/// only what is safe there).
void clear_progress_line_after_signal();

/// From now on an interrupt (Ctrl-C, or a signal that ends the program) of this download prints
/// "sd.exe: ADDRESS: interrupted" on standard error after clearing the progress line, as every
/// other failure gives its reason.
void say_on_interrupt(const std::string& address);

}  // namespace sd
