// The printer: output that cannot be written is reported, once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/printer.h"

namespace {

TEST(Printer, OutputThatCannotBeWrittenIsReportedOnce) {
  signal(SIGPIPE, SIG_IGN);  // as the programs run
  const char* targets[] = {"/dev/full", "|exec 0<&-"};
  for (const char* target : targets) {
    printer_set_target(target);
    testing::internal::CaptureStderr();
    // A command that closed its input may still be starting: try a while.
    for (int i = 0; i < 25; i++) {
      for (char c : std::string("text for the printer\r\n")) printer_put(static_cast<uint8_t>(c));
      printer_flush();
      usleep(20000);
    }
    printer_close();
    std::string err = testing::internal::GetCapturedStderr();
    std::string want = std::string("printer: cannot write to ") + target;
    size_t at = err.find(want);
    EXPECT_NE(at, std::string::npos) << target << ": " << err;
    if (at != std::string::npos) {
      EXPECT_EQ(err.find(want, at + 1), std::string::npos) << err;
    }
  }
}

}  // namespace
