#pragma once
// The readers of the markup scanner. Each takes its characters one at a time from standard input
// (scanner/char_source.h) and never looks ahead or gives a character back: the character that
// ends a word, a value or a span is consumed with it. A reader stores from the first byte of the
// buffer it is given, which must hold N bytes, and never stores into the last one; a value longer
// than N - 1 bytes is cut there and the rest of it is consumed unstored.

#include "scanner/char_source.h"

/// Re-opens standard input on the page file `path` and starts reading it from its first byte,
/// with nothing of an earlier page kept. False, with the input at its end, when it cannot be
/// opened.
bool open_page(const char* path);

/// As open_page, for a page file still being written, from `skip` bytes on (what its writer put
/// before the page, in the file already): where the file ends so far, `more` is asked, and the file
/// is read on while it says that more may have come; the page ends where the file ends after `more`
/// said no.
bool open_growing_page(const char* path, long skip, bool (*more)());

/// True for a word character: 'a' to 'z', 'A' to 'Z', '_' and '-'. EOF is none.
inline bool IsLetter(int c) {
  return scanner::char_class(c) == scanner::kLetter;
}

/// Delivers the next word, ended by NUL, and consumes the character after it. False at the end
/// of input, with the buffer as it was.
bool GetWord(char* buffer);

/// As GetWord, but false when the stop character comes before a word (consumed), and when a stop
/// character that is a word character comes inside the word: the part before it then stands in
/// the buffer unterminated.
bool GetWordUntil(char* buffer, char stop);

/// The next character that is not a line feed, as 0 to 255, or EOF.
int GetChar();

/// The character that ended the last word a word reader delivered (EOF when the input ended it).
int last_word_end();

/// Records the character that ended a word delivered by a reader of the word loop's own.
void set_last_word_end(int c);

/// Delivers the next quoted value: what stands between a double quote or an apostrophe and the
/// next occurrence of the same mark. False when the input ends first; inside the value, the
/// characters read so far then stand in the buffer unterminated.
bool GetText(char* buffer);

/// Deliver the next span between '(' and ')', '[' and ']', '{' and '}', '<' and '>'; spans do
/// not nest. False as for GetText.
bool GetSmallBracket(char* buffer);
bool GetMiddleBracket(char* buffer);
bool GetBigBracket(char* buffer);
bool GetTipBracket(char* buffer);

/// Delivers the span whose opening character has just been read: everything up to the closing
/// character. False as for GetText.
bool read_span_after_opening(char* buffer, int closing);

/// Reads up to the first of `count` stop characters (passed as int, a byte above 0x7F as its
/// negative signed value) or the end of input, and delivers what followed the last blank before
/// it. Always true.
bool GetPartUntil(char* buffer, int count, ...);
