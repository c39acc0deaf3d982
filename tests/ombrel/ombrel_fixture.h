// Shared set-up for the terminal program's tests: scripted devices, a
// temporary drive A:, the start values of the program's records and a
// fresh capture store. SetUp may run again inside a test, between the
// cases of a table.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "ombrel/capture/capture.h"
#include "ombrel/core/config.h"
#include "ombrel/core/core.h"
#include "tests/support/scripted.h"

class OmbrelTest : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  TempDrive* drive = nullptr;

  void SetUp() override {
    s = &install_scripted();
    delete drive;
    drive = new TempDrive();
    term_state = {0, 0, 0, 0, "COMSPEC=", 0, 0};
    term_config = {0, 0, 0, 0, 0, "phone.bk ", 0};
    if (capture_store.block) free_capture_store();
    capture_store = {};
    alloc_capture_store();
  }
  void TearDown() override {
    delete drive;
    drive = nullptr;
    uninstall_scripted();
  }

  // Runs passes of the terminal loop until one ends it or nothing is left
  // to do; the result of the last pass.
  static int run_passes(int most = 1000000) {
    int result = PASS_IDLE;
    for (int i = 0; i < most; i++) {
      result = terminal_pass();
      if (result != PASS_BUSY) break;
    }
    return result;
  }

  // Console output with the NULs of pauses left out.
  std::string shown() const {
    std::string out;
    for (char c : s->screen)
      if (c != 0) out += c;
    return out;
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  // LF as DOS character output writes it.
  static std::string dos_text(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }
};
