// The configuration file's line reader and tokeniser: logical lines made of a
// physical line and its indented continuations, and tokens with double-quote
// grouping.
//
// The look-ahead line, the logical-line buffer and the token scanner are single
// process-wide buffers (shared by nested reads of included files); they are used only
// on the start-up thread.
#pragma once

#include <cstdio>

namespace quarvel {

// Empties the look-ahead line and sets *lineno to -1, so that the next
// config_next_line returns the empty line 0 and real lines are numbered from 1.
void config_reset_reader(int* lineno);

// The next logical line of the stream: one physical line (read whole, of any length)
// and every following physical line that begins with white space,
// appended without a separator. An "include" line is never continued. Returns a
// pointer into one process-wide buffer, valid until the next call, or null at end of
// file. *lineno becomes the number of the last physical line taken.
char* config_next_line(FILE* stream, int* lineno);

// Most tokens a configuration line may have.
inline constexpr int CONFIG_MAX_TOKENS = 100;

// Splits line in place into tokens separated by spaces and tabs (see
// config_next_token). *argv points at a process-wide array of *argc tokens followed by
// a null end marker, valid until the next call. More than CONFIG_MAX_TOKENS tokens
// end the process with status 1.
void config_tokenize(char* line, int* argc, char*** argv);

// The next token of text (or, when text is null, of the text of the previous call),
// or null when none is left. Double quotes switch quoting on and off, a separator
// outside quotes ends the token; quotes and backslashes are deleted from the text
// (a backslash escapes nothing). The token ends at the separator, which is
// overwritten with a NUL. A token that ends inside quotes runs to the end of the text
// (the reader reports such a line as an unterminated quote).
char* config_next_token(char* text, const char* separators);

}  // namespace quarvel
