// The service installation and control commands (-install, -remove, -start, -stop).
// Each prints its progress and errors on standard output.
#pragma once

#include <cstddef>

namespace quarvel {

// The longest the start and stop commands wait for the service to leave its pending
// state, in seconds: well beyond the wait hints the service reports, so that only a
// service that hangs runs into it.
inline constexpr int SERVICE_WAIT_LIMIT_SECONDS = 60;

// The process-wide buffer for error texts that the commands pass to format_last_error.
extern char error_text[256];

// Each returns the command's exit status: 0 when it did what it was asked (starting a
// service that runs already and stopping one that is stopped do nothing and succeed), 1
// after any failure, which it has printed. An install that wrote the unit but could not
// have the manager enable it succeeds, saying how to enable it.
int install_service();
int remove_service();
int start_service();
int stop_service();

// Fills buffer with "<text> (0x<code>)" for the calling thread's last error (errno) and
// returns it. The buffer is empty when there is no text or size is less than the text's
// length plus 14.
char* format_last_error(char* buffer, size_t size);

// The same for the given text and code. A line break that ends the text is left out;
// a text without one is kept whole.
char* format_error_text(char* buffer, size_t size, const char* text, int code);

}  // namespace quarvel
