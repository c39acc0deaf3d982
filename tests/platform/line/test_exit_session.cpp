// The built kiv leaving straight after it sent: what it sent reaches a
// program on the line that reads late, and a sender on the line gets the
// ACK of its end. Looped, as the loss was a race.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/pty_session.h"
#include "tests/support/scratch.h"

namespace {

// Typed in terminal mode, terminal mode left and x typed, in one go.
TEST(ExitSession, TypedTextReachesALateReader) {
  for (const char* kind : {"exec", "pipe"}) {
    for (int round = 0; round < 10; round++) {
      ScratchDir dir("kivexit");
      PtySession kiv;
      ASSERT_TRUE(kiv.start(
          {KIV_BINARY, "--console=h19", "--clock=0.1", std::string("--line=") + kind + ":sleep 0.3; cat > o", "t"},
          dir.path));
      ASSERT_TRUE(kiv.wait_for("Term Function")) << kiv.output;
      kiv.type("hello\x1dlx\r");
      ASSERT_EQ(kiv.wait_exit(10000), 0) << kiv.output;
      ASSERT_EQ(dir.read("o"), "hello") << kind << " round " << round;
    }
  }
}

// sx sends a file to kiv's rc, and kiv leaves at once: sx has the ACK of
// its EOT and ends with 0.
TEST(ExitSession, SenderOnTheLineGetsTheLastAck) {
  if (!have_program("sx")) GTEST_SKIP() << "sx (lrzsz) is not installed";
  std::string data;
  for (int i = 0; i < 160 * 128; i++) data.push_back(static_cast<char>((i * 97 + (i >> 8)) & 0xFF));
  for (const char* kind : {"exec", "pipe"}) {
    for (int round = 0; round < 3; round++) {
      ScratchDir dir("kivsxexit");
      dir.write("in.bin", data);
      PtySession kiv;
      ASSERT_TRUE(kiv.start({KIV_BINARY, "--console=h19", std::string("--line=") + kind + ":sx in.bin; echo $? > sx.rc",
                             "eo", "rc", "out.bin"},
                            dir.path));
      ASSERT_EQ(kiv.wait_exit(30000), 0) << kiv.output;
      EXPECT_NE(kiv.output.find("successful"), std::string::npos) << kind << " round " << round;
      EXPECT_TRUE(dir.read("out.bin") == data) << kind << " round " << round;
      ASSERT_EQ(dir.read("sx.rc"), "0\n") << kind << " round " << round;
    }
  }
}

}  // namespace
