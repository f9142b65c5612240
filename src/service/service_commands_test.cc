// Tests of the error texts the service commands print.
#include "service/service_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace quarvel {
namespace {

TEST(FormatErrorText, AddsTheCodeAndDropsOnlyARealLineBreak) {
  char buf[256];
  EXPECT_STREQ(format_error_text(buf, sizeof buf, "File exists", 17), "File exists (0x11)");
  // The "\r" is dropped only because a "\n" follows it.
  EXPECT_STREQ(format_error_text(buf, sizeof buf, "Access is denied.\r\n", 5),
               "Access is denied. (0x5)");
  EXPECT_STREQ(format_error_text(buf, sizeof buf, "No line break\n", 2), "No line break (0x2)");
  // Zero length empties the buffer, so the code is not printed either.
  EXPECT_STREQ(format_error_text(buf, sizeof buf, "", 2), "");
}

TEST(FormatErrorText, IsEmptyWhenTheTextDoesNotFit) {
  char buf[256];
  // The reserve of 14 covers " (0x", eight hex digits, ")" and the NUL: 242 + 14 = 256 just fits,
  // while 243 + 14 = 257 is refused although code 1 needs fewer digits.
  std::string fits(242, 'x');
  std::string too_long(243, 'x');
  EXPECT_EQ(std::string(format_error_text(buf, sizeof buf, fits.c_str(), 1)), fits + " (0x1)");
  EXPECT_STREQ(format_error_text(buf, sizeof buf, too_long.c_str(), 1), "");
}

TEST(FormatLastError, UsesErrnoAndItsSystemText) {
  // Set directly before the call, since library calls in between may change errno.
  errno = ENOENT;
  EXPECT_STREQ(format_last_error(error_text, sizeof error_text), "No such file or directory (0x2)");
}

}  // namespace
}  // namespace quarvel
