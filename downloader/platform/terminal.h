#pragma once
// The downloader's terminal: where its progress line and reason lines go.

#include <cstddef>
#include <string>

namespace sd {

/// From now on the reasons (common/outcome.h) are written as the terminal shows them: on Windows,
/// a console is written their characters, from the ANSI code page, whatever its own code page;
/// bytes as they are elsewhere.
void write_reasons_on_terminal();

/// True when standard error shows on a terminal.
bool stderr_is_terminal();

/// The terminal's width in columns; 80 when it cannot be told.
std::size_t terminal_width();

/// The columns a progress line may take: the terminal's width less its last column (a line that
/// reaches it wraps on some terminals) and two more, where the terminal echoes a control key
/// ("^C", "^Z") after the line without wrapping it.
std::size_t progress_line_room();

/// Draws `line`, of `columns` columns, as the progress line in place of the one drawn before (all
/// of that one's rows, when the terminal narrowed and rewrapped it).
void draw_progress_line(const std::string& line, std::size_t columns);

/// Clears the progress line drawn, when there is one, and puts the cursor where it began.
void erase_progress_line();

/// Clears the progress line, and the control key the terminal echoed after it, from a signal
/// handler (it does only what is safe there): the line after it starts where the progress line
/// began.
void clear_progress_line_after_signal();

/// From now on an interrupt (Ctrl-C, or a signal that ends the program) of this download prints
/// "sd.exe: ADDRESS: interrupted" on standard error after clearing the progress line, as every
/// other failure gives its reason.
void say_on_interrupt(const std::string& address);

}  // namespace sd
