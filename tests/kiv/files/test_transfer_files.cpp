/*
 * Tests the file side of kiv: cleaning names, opening and closing the transmit and receive slots,
 * reading blocks to send, and the console output and key polling around them. The open functions
 * record handle, name and state in the global transfer_files, which the read, write and close
 * functions then use. Opening a receive file also sets options.capture_on and may ask a question,
 * answered here from scripted keys. Tests that need real files use the second fixture, which adds
 * a temporary drive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "kiv/terminal/capture.h"
#include "platform/dos.h"
#include "tests/support/scripted.h"

namespace {

// The globals are cleared before the defaults go in, so nothing carries over from an earlier test.
// Files are closed while the scripted devices are still installed.
class Files : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  void SetUp() override {
    s = &install_scripted();
    options = {};
    set_option_defaults();
    transfer_files = {};
    ASSERT_EQ(allocate_capture(), 0);
  }
  void TearDown() override {
    close_receive_file(0);
    close_transmit_file();
    uninstall_scripted();
  }
};

// The blanks are removed in place, so each name is first copied to a writable buffer. A name of
// blanks alone ends up empty.
TEST_F(Files, RemoveBlanks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a b.txt", "ab.txt"}, {"  lead", "lead"}, {"trail  ", "trail"},
               {"   ", ""},           {"none", "none"},   {"", ""}};
  for (const Case& c : cases) {
    char name[32];
    strcpy(name, c.in);
    remove_blanks(name);
    EXPECT_STREQ(name, c.out) << c.in;
  }
}

// Both writers put the same bytes around their text and differ in the byte after Y8: a blank for
// the message, P for the field. An empty field still sends the whole frame.
TEST_F(Files, StatusLineWritersProduceTheExactBytes) {
  show_status_message("Receiving %s", "A.TXT");
  EXPECT_EQ(s->screen, "\033x1\033j\033Y8 Receiving A.TXT\033K\033k");
  s->screen.clear();
  show_status_field("%s", "");
  EXPECT_EQ(s->screen, "\033x1\033j\033Y8P\033K\033k");
  s->screen.clear();
  show_status_field("%s", std::string(60, 'z').c_str());  // held to 39 characters
  EXPECT_EQ(s->screen, "\033x1\033j\033Y8P" + std::string(39, 'z') + "\033K\033k");
}

// put_console_polled writes its character and then looks for a key; 0 means there was none. After
// 13h it waits for a second key and returns that only if it is one of the stop keys 03h, 18h or
// 0Bh. Either way both keys are used up.
TEST_F(Files, PolledConsoleKeys) {
  struct Case {
    std::string keys;
    int result;
    std::string left;
  } cases[] = {
      {"", 0, ""},
      {"x", 'x', ""},
      {"\xE1", 'a', ""},       // 7 bits
      {"\x13\x03", 0x03, ""},  // paused, then stop
      {"\x13\x18", 0x18, ""},
      {"\x13\x0B", 0x0B, ""},
      {"\x13q", 0, ""},  // paused, any other key resumes
      {"\x03", 0x03, ""},
  };
  for (const Case& c : cases) {
    s->keys = c.keys;
    s->screen.clear();
    EXPECT_EQ(put_console_polled('\n'), c.result) << c.keys;
    EXPECT_EQ(s->screen, "\n") << "a bare LF stays bare";
    EXPECT_EQ(s->keys, c.left);
  }
  // With the list output flag set, the same LF goes out as CR LF.
  options.list_output_flag = 0xFF;
  s->screen.clear();
  put_console_polled('\n');
  EXPECT_EQ(s->screen, "\r\n");
}

TEST_F(Files, ReplyKeyIsLowerCasedAndEchoed) {
  s->keys = "Q";
  EXPECT_EQ(get_reply_key(), 'q');
  EXPECT_EQ(s->screen, "q");
}

class FilesOnDisk : public Files {
 protected:
  // A member is built before SetUp and destroyed after TearDown, so the files are closed before
  // their drive goes away.
  TempDrive drive;
};

// The message shows the name as typed, while the file is opened, and its name stored, without the
// blanks.
TEST_F(FilesOnDisk, TransmitFileEchoesTheNameWithItsBlanks) {
  drive.write("AB.TXT", "x");
  char name[] = "A B.TXT";
  EXPECT_EQ(open_transmit_file(name), 0);
  EXPECT_EQ(s->screen, "'A B.TXT' Open\n");
  EXPECT_TRUE(transfer_files.transmit_open);
  EXPECT_STREQ(transfer_files.transmit_name, "AB.TXT");
  close_transmit_file();
  EXPECT_FALSE(transfer_files.transmit_open);
  close_transmit_file();  // harmless when closed
}

TEST_F(FilesOnDisk, MissingTransmitFile) {
  char name[] = "NONE.TXT";
  EXPECT_EQ(open_transmit_file(name), -1);
  EXPECT_EQ(s->screen, "'NONE.TXT' Can't open NONE.TXT\n");
  EXPECT_FALSE(transfer_files.transmit_open);
}

// A short last block is filled up and still counts as 128: 130 bytes give 128, then 2 data bytes
// with 126 of padding, then 0. An exact multiple such as 256 gets no extra block, and an empty
// file ends at once.
TEST_F(FilesOnDisk, BlocksArePaddedWithCtrlZ) {
  struct Case {
    size_t size;
    std::vector<int> reads;  // data bytes in each block; 0 = end
  } cases[] = {{130, {128, 2, 0}}, {256, {128, 128, 0}}, {0, {0}}, {1, {1, 0}}};
  for (const Case& c : cases) {
    std::string data;
    // The bytes count upward, so 1Ah itself occurs at offset 26; it must pass as data and not end
    // the file.
    for (size_t i = 0; i < c.size; i++) data.push_back(static_cast<char>(i));
    drive.write("B.BIN", data);
    char name[] = "B.BIN";
    ASSERT_EQ(open_transmit_file(name), 0);
    size_t at = 0;
    for (int want : c.reads) {
      uint8_t block[128];
      int got = read_transmit_block(block, 128);
      if (want == 0) {
        EXPECT_EQ(got, 0) << c.size;
        continue;
      }
      ASSERT_EQ(got, 128) << c.size;
      std::string expect = data.substr(at, want) + std::string(128 - want, '\x1A');
      EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 128), expect) << c.size;
      at += want;
    }
    close_transmit_file();
  }
}

// Blocks come from a read ahead of them; when the blocks stop, the file's
// position is back just after the last one given (another reader of the
// handle goes on from there), and a file past the read ahead arrives whole.
TEST_F(FilesOnDisk, BlocksReadAheadPutThePositionBackWhenTheyStop) {
  std::string data;
  // The pattern repeats every 251 bytes, which no block length here is a multiple of, so a block
  // taken from the wrong offset shows up.
  for (int i = 0; i < 40000; i++) data.push_back(static_cast<char>(i * 7 % 251));
  drive.write("C.BIN", data);
  struct Case {
    int length;
    int blocks;  // given before the blocks stop; -1: all of the file
  } cases[] = {{1024, 3}, {128, 1}, {128, 130}, {1024, 16}, {1024, -1}, {128, -1}};
  for (const Case& c : cases) {
    char name[] = "C.BIN";
    ASSERT_EQ(open_transmit_file(name), 0);
    std::string got;
    uint8_t block[1024];
    for (int n = 0; c.blocks < 0 || n < c.blocks; n++) {
      if (read_transmit_block(block, c.length) == 0) break;
      got.append(reinterpret_cast<char*>(block), static_cast<size_t>(c.length));
    }
    if (c.blocks < 0) {
      // 40000 bytes are no multiple of either length. At 1024 the 40th block holds 64 data bytes
      // and 960 of padding, so the data and the tail are compared apart.
      EXPECT_EQ(got.substr(0, data.size()), data) << c.length;
      EXPECT_EQ(got.substr(data.size()), std::string(got.size() - data.size(), '\x1A')) << c.length;
    } else {
      EXPECT_EQ(got, data.substr(0, got.size())) << c.length << " " << c.blocks;
      // Must come before anyone else reads the handle, because the read ahead has moved the
      // position on. After three blocks of 1024 the next byte has to be data[3072].
      end_transmit_blocks();
      uint8_t next = 0;
      ASSERT_EQ(dos_read(transfer_files.transmit_handle, &next, 1), 1);
      EXPECT_EQ(next, static_cast<uint8_t>(data[got.size()])) << c.length << " " << c.blocks;
    }
    close_transmit_file();
  }
}

// r and y replace, a appends, and q, n or ESC refuse and leave the file untouched. Appending
// starts after the old 1Ah, which stays in the file.
TEST_F(FilesOnDisk, ExistsDialogue) {
  struct Case {
    std::string reply;
    int result;
    std::string file;
  } cases[] = {
      {"r", 0, "NEW"},      {"y", 0, "NEW"},      {"a", 0, "OLD\x1ANEW"},  {"A", 0, "OLD\x1ANEW"},
      {"q", -1, "OLD\x1A"}, {"n", -1, "OLD\x1A"}, {"\033", -1, "OLD\x1A"},
  };
  for (const Case& c : cases) {
    drive.write("R.TXT", "OLD\x1A");
    s->keys = c.reply;
    s->screen.clear();
    char name[] = "R.TXT";
    EXPECT_EQ(open_receive_file(name), c.result) << c.reply;
    // rfind with position 0 can match only at the start, so this checks that the screen begins
    // with the question.
    EXPECT_EQ(s->screen.rfind("'R.TXT' Exists Replace/Append/Quit (r/a/q)??", 0), 0u) << c.reply;
    if (c.result == 0) {
      EXPECT_NE(s->screen.find(" Open: Capture On\n"), std::string::npos);
      EXPECT_TRUE(transfer_files.receive_open);
      EXPECT_EQ(write_receive_bytes(reinterpret_cast<const uint8_t*>("NEW"), 3), 0);
      close_receive_file(0);
    } else {
      EXPECT_FALSE(transfer_files.receive_open);
    }
    EXPECT_EQ(drive.read("R.TXT"), c.file) << c.reply;
  }
}

// Opening alone empties the old file: nothing is written, and closing with 0 adds no ^Z.
TEST_F(FilesOnDisk, ReplaceOptionAsksNothing) {
  drive.write("R.TXT", "OLD");
  options.xfer_replace = 0xFF;
  char name[] = "R.TXT";
  ASSERT_EQ(open_receive_file(name), 0);
  EXPECT_EQ(s->screen.find("Exists"), std::string::npos);
  close_receive_file(0);
  EXPECT_EQ(drive.read("R.TXT"), "");
}

TEST_F(FilesOnDisk, NewReceiveFile) {
  char name[] = "N E W.LOG";
  ASSERT_EQ(open_receive_file(name), 0);
  EXPECT_EQ(s->screen, "'NEW.LOG'  Open: Capture On\n\033x1\033j\033Y8 Receiving NEW.LOG\033K\033k");
  EXPECT_STREQ(transfer_files.receive_name, "NEW.LOG");
  EXPECT_EQ(options.capture_on, 1);
  close_receive_file(1);  // an empty capture file still gets its ^Z
  EXPECT_EQ(drive.read("NEW.LOG"), "\x1A");
  close_receive_file(1);  // closed: nothing more
  EXPECT_EQ(drive.read("NEW.LOG"), "\x1A");
}

// In squelch mode the file opens, but capture_on stays 0.
TEST_F(FilesOnDisk, SquelchModeOpensWithCaptureOff) {
  options.squelch_mode = 0xFF;
  char name[] = "S.LOG";
  ASSERT_EQ(open_receive_file(name), 0);
  EXPECT_NE(s->screen.find(" Open: Capture OFF\n"), std::string::npos);
  EXPECT_EQ(options.capture_on, 0);
}

// transfer_files keeps at most 19 characters of a name for itself; the file on disk is created and
// found under the full name.
TEST_F(FilesOnDisk, LongNameOpensInFullAndOnlyTheCopyIsShort) {
  std::string longname = "ABCDEFGHIJKLMNOPQRSTUVWXYZ.TXT";
  char name[64];
  strcpy(name, longname.c_str());
  ASSERT_EQ(open_receive_file(name), 0);
  EXPECT_EQ(strlen(transfer_files.receive_name), 19u);
  EXPECT_EQ(std::string(transfer_files.receive_name), longname.substr(0, 19));
  close_receive_file(0);
  EXPECT_TRUE(drive.exists(longname));
  strcpy(name, longname.c_str());
  ASSERT_EQ(open_transmit_file(name), 0);
  EXPECT_EQ(strlen(transfer_files.transmit_name), 19u);
}

// Opening the download first writes the waiting ring text to CALL.LOG, with LF turned into CR LF,
// and closes that file with ^Z. Only then does GET.BIN take the one receive slot.
TEST_F(FilesOnDisk, DownloadOverAnOpenCaptureFileKeepsIt) {
  char capture_name[] = "CALL.LOG";
  ASSERT_EQ(open_capture(capture_name), 0);
  const char text[] = "captured\n";
  for (const char* p = text; *p; p++) {
    *capture.write_pos++ = static_cast<uint8_t>(*p);
  }
  char download[] = "GET.BIN";
  ASSERT_EQ(open_receive_file(download), 0);
  EXPECT_STREQ(transfer_files.receive_name, "GET.BIN");
  EXPECT_EQ(drive.read("CALL.LOG"), "captured\r\n\x1A");
}

}  // namespace
