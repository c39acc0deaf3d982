// Shared set-up for the terminal-mode tests: scripted devices, default
// options, an empty ring and closed file slots.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/terminal/capture.h"
#include "kiv/terminal/terminal.h"
#include "kiv/terminal/upload.h"
#include "tests/support/scripted.h"

class TerminalTest : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  void SetUp() override {
    s = &install_scripted();
    options = {};
    set_option_defaults();
    transfer_files = {};
    term = {};
    transmit_text = {};
    ASSERT_EQ(allocate_capture(), 0);
  }
  void TearDown() override {
    close_receive_file(0);
    close_transmit_file();
    uninstall_scripted();
  }

  // Stores bytes in the ring as the receive branch does.
  static void push(const std::string& bytes) {
    for (char c : bytes) {
      *capture.write_pos++ = static_cast<uint8_t>(c);
      if (capture.write_pos >= capture.buf_end) {
        capture.write_pos = capture.buf_start;
        capture.wrapped = 1;
      }
    }
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};
