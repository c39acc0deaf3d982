// The host side is simulated here: records are built and checked with a
// checksum and quoting of the tests' own, and fed through the scripted line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kiv/cis/cis.h"
#include "kiv/command/command.h"
#include "kiv/command/options.h"
#include "kiv/files/files.h"
#include "tests/support/scripted.h"

namespace {

// SOH opens a record, ETX closes its data, and ESC opens a request. EOT sent bare is the data of
// the end record, and DLE goes ahead of a byte that had to be quoted.
constexpr char SOH = 0x01, ETX = 0x03, EOT = 0x04, DLE = 0x10, NAK = 0x15, ESC = 0x1B;

// --- the simulated host -------------------------------------------------

uint8_t host_checksum(uint8_t number, const std::string& data) {
  // The sum starts from the record number, so a damaged number is caught just as damaged data is.
  unsigned c = number;
  for (unsigned char b : data) {
    // The rotation makes the order of the bytes count: a plain sum would be the same for "ab" and
    // "ba".
    c = ((c << 1) | (c >> 7)) & 0xFF;
    c += b;
    // Both terms are at most FFh, so the sum is at most 1FEh, and folding the carry back once
    // leaves a byte.
    if (c > 0xFF) c = (c + 1) & 0xFF;
  }
  return static_cast<uint8_t>(c);
}

// Quotes 00h to 06h and 0Eh to 1Fh as DLE and the byte with bit 40h set: 03h becomes 10h 43h and
// can no longer be taken for ETX. 07h to 0Dh, CR and LF among them, go bare.
std::string host_quote(uint8_t b) {
  if (b <= 0x06 || (b >= 0x0E && b <= 0x1F)) return std::string{DLE, static_cast<char>(b | 0x40)};
  return std::string(1, static_cast<char>(b));
}

// The checksum covers the number and the data before quoting, not SOH, ETX or the added DLEs.
// checksum_error is XORed in before the checksum is itself quoted, so a damaged record keeps its
// framing and only the comparison fails.
std::string record(char number, const std::string& data, int checksum_error = 0) {
  std::string r{SOH, number};
  for (unsigned char b : data) r += host_quote(b);
  r += ETX;
  r += host_quote(static_cast<uint8_t>(host_checksum(static_cast<uint8_t>(number), data) ^ checksum_error));
  return r;
}

// EOT goes bare here. Through record() it would be quoted as 10h 44h and arrive as an ordinary
// data byte. The checksum still covers it: for number '3', 33h rotates to 66h, and adding 04h
// gives 6Ah.
std::string eof_record(char number) {
  std::string r{SOH, number, EOT, ETX};
  return r + host_quote(host_checksum(static_cast<uint8_t>(number), std::string(1, EOT)));
}

// A request is itself a record, with number and checksum. Its data is a direction letter (D or U),
// a mode letter (A or B) and the file name, as in "DBGET.BIN".
std::string request(char number, const std::string& data) { return std::string{ESC, 'A'} + record(number, data); }

// What kiv sent, cut into single replies and decoded records.
struct Sent {
  char reply = 0;  // '.', '/', NAK... when not a record
  bool is_record = false;
  char number = 0;
  // Held unquoted, so tests can compare it with file contents; for the end record it is the single
  // byte 04h.
  std::string data;
  bool end = false;  // the end-of-file record
  bool checksum_ok = false;
};

// Splits the stream by SOH: a byte met outside a record is a reply of its own, and everything from
// SOH to the checksum goes into one entry. Checksums are judged by host_checksum, not by the code
// under test.
std::vector<Sent> parse_sent(const std::string& bytes) {
  std::vector<Sent> out;
  size_t i = 0;
  auto next = [&]() -> int {
    // -1 is no byte value, so a record cut short ends the data loop instead of running past the
    // buffer.
    if (i >= bytes.size()) return -1;
    int b = static_cast<unsigned char>(bytes[i++]);
    return b;
  };
  // Masking with 1Fh undoes the quoting: 43h gives back 03h. A second byte is read only after a
  // DLE.
  auto unquote = [&](int b) { return b == DLE ? (next() & 0x1F) : b; };
  while (i < bytes.size()) {
    int b = next();
    Sent s;
    if (b != SOH) {
      s.reply = static_cast<char>(b);
      out.push_back(s);
      continue;
    }
    s.is_record = true;
    s.number = static_cast<char>(next());
    // ETX and EOT are looked for in the raw byte, before unquoting. A quoted 03h or 04h shows up
    // here as DLE and so stays data.
    for (int c = next(); c != ETX && c >= 0; c = next()) {
      if (c == EOT) s.end = true;
      s.data += static_cast<char>(unquote(c));
    }
    int ck = unquote(next());
    s.checksum_ok = ck == host_checksum(static_cast<uint8_t>(s.number), s.data);
    out.push_back(s);
  }
  return out;
}

// Draws the whole stream as one string with '#' for a record, so ".##" means an acknowledgement
// followed by two records.
std::string replies(const std::vector<Sent>& sent) {
  std::string r;
  for (auto& s : sent) r += s.is_record ? '#' : s.reply;
  return r;
}

// Gives each test a scripted line, a temporary drive and zeroed options and transfer state. These
// are globals, so anything left from one test would reach the next.
class Cis : public ::testing::Test {
 protected:
  Scripted* s = nullptr;
  TempDrive* drive = nullptr;
  void SetUp() override {
    s = &install_scripted();
    drive = new TempDrive();
    memset(&options, 0, sizeof options);
    options.pace_loops = 400;
    options.xfer_replace = 0xFF;
    // Tests compare error_total with exact counts, so it has to start at zero.
    error_total = 0;
    memset(&transfer_files, 0, sizeof transfer_files);
  }
  // A test that fails halfway can leave files open; they are closed while the drive and the
  // scripted line still exist.
  void TearDown() override {
    close_transmit_file();
    close_receive_file(0);
    delete drive;
    uninstall_scripted();
  }
  // Replaces the host's bytes but leaves the sent bytes and the screen alone. A test that serves
  // more than once clears those itself before comparing them.
  int serve(const std::string& host) {
    s->remote = host;
    return serve_cis_host();
  }
};

// --- checksum, quoting, names ------------------------------------------

TEST(CisChecksum, WorkedExample) {
  // Number '2' is 32h, which rotates to 64h; adding 41h gives A5h. That rotates to 4Bh, its top
  // bit coming back in at the bottom, and adding 42h gives 8Dh.
  cis.checksum = '2';
  cis_checksum_add(0x41);
  EXPECT_EQ(cis.checksum, 0xA5);
  cis_checksum_add(0x42);
  EXPECT_EQ(cis.checksum, 0x8D);
}

TEST(CisChecksum, EndAroundCarry) {
  cis.checksum = 0x80;     // rotates to 01h
  cis_checksum_add(0xFF);  // 100h: carry wraps to 01h
  EXPECT_EQ(cis.checksum, 0x01);
}

TEST(CisQuote, ControlBytesAreQuotedAndTheRestSentUnchanged) {
  Scripted& s = install_scripted();
  for (int b = 0; b < 256; b++) {
    s.sent.clear();
    cis_send_quoted(static_cast<uint8_t>(b));
    // Of the 256 values 25 are quoted: 7 up to 06h and 18 from 0Eh to 1Fh. Bytes from 80h up go
    // out as they are, even where their low seven bits are a control code.
    bool quoted = b <= 0x06 || (b >= 0x0E && b <= 0x1F);
    std::string expected =
        quoted ? std::string{DLE, static_cast<char>(b | 0x40)} : std::string(1, static_cast<char>(b));
    EXPECT_EQ(s.sent, expected) << b;
  }
  uninstall_scripted();
}

// Directories and drive letters are cut off and spaces dropped. The result is refused when nothing
// remains, when it starts with a dot, is too long, or holds a control byte, a wildcard or a byte
// above 7Fh.
TEST(CisNames, ConfinedToTheCurrentDirectory) {
  struct Case {
    const char* from;
    const char* name;  // null: refused
  } cases[] = {
      {"FILE.TXT", "FILE.TXT"},
      {"../../etc/passwd", "passwd"},
      {"C:\\DL\\GAME.BAS", "GAME.BAS"},
      {"B:NEWS.TXT", "NEWS.TXT"},
      {"MY FILE.TXT", "MYFILE.TXT"},
      {"", nullptr},
      {"   ", nullptr},
      {"DIR/", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"A/..", nullptr},
      {".hidden", nullptr},
      {"BAD\x01.TXT", nullptr},
      {"WILD*.TXT", nullptr},
      {"\xE9T\xE9.TXT", nullptr},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ.TXT", nullptr},
  };
  for (auto& c : cases) {
    // The buffer starts with a text no case expects, so a call that returned 0 without writing a
    // name would fail the comparison.
    char name[FILE_NAME_COPY] = "unchanged";
    int r = cis_confine_name(c.from, name, sizeof name);
    if (c.name) {
      EXPECT_EQ(r, 0) << c.from;
      EXPECT_STREQ(name, c.name) << c.from;
    } else {
      EXPECT_EQ(r, -1) << c.from;
    }
  }
}

// --- the exchange --------------------------------------------------------

TEST_F(Cis, IdentifySendsTheTwentyNineBytesAndKeepsTheExchangeOpen) {
  // The 0Fh between the two requests is passed over, and the line feed ends the exchange with 0.
  // The identification therefore goes out twice.
  EXPECT_EQ(serve(std::string{ESC, 'I', 0x0F, ESC, 'I', '\n'}), 0);
  const std::string id = "#CPMHeath/Zenith,CC,NC,PA,PL\r";
  ASSERT_EQ(id.size(), 29u);
  EXPECT_EQ(s->sent, id + id);
}

TEST_F(Cis, EndsOfTheExchange) {
  // 8Eh is 0Eh with the top bit set, and the leading 8Fh is 0Fh in the same way: both forms are
  // accepted. The 'x' left in remote shows that the bytes after the end stay for the next reader.
  for (char end : {'\n', '\x0E', '\x8E', ' '}) {
    s->sent.clear();
    EXPECT_EQ(serve(std::string{'\x8F', end, 'x'}), 0) << int(end);
    EXPECT_EQ(s->sent, "");
    EXPECT_EQ(s->remote, "x");  // nothing read past the end
  }
}

// The offending byte is reported in octal: 'X' is 58h, or 0130. A time-out shows as 0177776, which
// is -2 in 16 bits.
TEST_F(Cis, BadRequestsEndTheExchange) {
  struct Case {
    std::string host;
    const char* report;
  } cases[] = {
      {std::string{ESC, 'X'}, "Bad CIS request 0130\n"},
      {"Q", "Bad CIS request 0121\n"},
      {"", "Bad CIS request 0177776\n"},  // time-out
  };
  for (auto& c : cases) {
    s->screen.clear();
    EXPECT_EQ(serve(c.host), -1);
    EXPECT_NE(s->screen.find(c.report), std::string::npos) << s->screen;
  }
}

TEST_F(Cis, DownloadStoresQuotedControlBytes) {
  // The literal is split because "\x03B" would be read as the single escape 3Bh.
  std::string data = std::string("A\x03") + "B\x10\x1A\x7F\xFF" + "\r\n";
  // The request carries number 7, yet the data starts at 2: a download does not count on from its
  // request, as an upload does. The three dots answer the request, the data record and the end
  // record.
  EXPECT_EQ(serve(request('7', "DBGET.BIN") + record('2', data) + eof_record('3') + "\n"), 0);
  EXPECT_EQ(drive->read("GET.BIN"), data);
  EXPECT_EQ(s->sent, "...");
  // The 03h of the data travelled as DLE 43h.
  std::string r = record('2', data);
  EXPECT_NE(r.find(std::string{DLE, 0x43}), std::string::npos);
}

TEST_F(Cis, DownloadEndsByMode) {
  struct Case {
    const char* request;
    const char* file;
    std::string expected;
  } cases[] = {
      {"DATEXT.TXT", "TEXT.TXT", std::string("line one\r\n") + "two" + "\x1A"},  // ASCII: ^Z added
      {"DBDATA.BIN", "DATA.BIN", "line one\r\ntwo"},                             // binary: as sent
      {"DANAME.TXT\r", "NAME.TXT", std::string("line one\r\ntwo") + "\x1A"},     // CR ends the name
  };
  for (auto& c : cases) {
    s->sent.clear();
    std::string host =
        request('1', c.request) + record('2', "line one\r\n") + record('3', "two") + eof_record('4') + "\n";
    EXPECT_EQ(serve(host), 0) << c.request;
    EXPECT_EQ(drive->read(c.file), c.expected) << c.request;
    EXPECT_EQ(s->sent, "....");
  }
}

// The disk refuses a record, or the ^Z of an ASCII file: "Disk Full", and
// the host gets NAK in place of the acknowledgement.
TEST_F(Cis, DownloadTheDiskRefusesFails) {
  // The limit is 150 bytes. In the binary case records of 100 and 50 fill it and are acknowledged,
  // and the third is refused. In the ASCII case both records fit, and the ^Z added at the end
  // record would be byte 151. Either way three dots come before the NAK.
  struct Case {
    const char* what;
    const char* request;
    int records;
    std::string sent;
  } cases[] = {
      {"a record", "DBBIG.BIN", 3, "...\x15"},
      {"the ^Z of an ASCII file", "DABIG.BIN", 2, "...\x15"},
  };
  for (auto& c : cases) {
    std::string host = request('1', c.request);
    for (int i = 0; i < c.records; i++) host += record(static_cast<char>('2' + i), std::string(i ? 50 : 100, 'r'));
    host += eof_record(static_cast<char>('2' + c.records)) + "\n";
    s->sent.clear();
    s->screen.clear();
    int r;
    {
      FileSizeLimit limit(150);
      r = serve(host);
    }
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_NE(s->screen.find("\nDisk Full\n"), std::string::npos) << c.what;
    EXPECT_EQ(s->sent, c.sent) << c.what;
    EXPECT_FALSE(transfer_files.receive_open) << c.what;
    EXPECT_EQ(drive->read("BIG.BIN"), std::string(150, 'r')) << c.what;
  }
}

TEST_F(Cis, AsciiDownloadEchoesData) {
  EXPECT_EQ(serve(request('1', "DAE.TXT") + record('2', "hello") + eof_record('3') + "\n"), 0);
  EXPECT_NE(s->screen.find("hello"), std::string::npos);
}

// A record with the number of the last accepted one is taken as a resend: it is acknowledged,
// since otherwise the host would go on repeating it, but its data is dropped. Six records arrive,
// counting the request, so six dots go out.
TEST_F(Cis, RepeatedRecordIsAcknowledgedAndWrittenOnce) {
  std::string host = request('1', "DBREP.BIN") + record('2', "abc") + record('2', "abc") + record('3', "def") +
                     record('3', "def") + eof_record('4') + "\n";
  EXPECT_EQ(serve(host), 0);
  EXPECT_EQ(drive->read("REP.BIN"), "abcdef");
  EXPECT_EQ(s->sent, "......");
}

// The refused record does not advance the count, so the resend is again number 2 and the end
// record 3. For "abc" the right sum is 3Fh and the damaged one 3Eh, reported as 077 and 076.
TEST_F(Cis, BadChecksumIsAnsweredWithSlashAndTheRecordReceivedAgain) {
  std::string host = request('1', "DACK.TXT") + record('2', "abc", 0x01) + record('2', "abc") + eof_record('3') + "\n";
  EXPECT_EQ(serve(host), 0);
  EXPECT_EQ(drive->read("CK.TXT"), "abc\x1A");
  EXPECT_EQ(s->sent, "./..");
  EXPECT_EQ(error_total, 1);
  char report[64];
  snprintf(report, sizeof report, "\nError Checksum=0%o Got 0%o \n", host_checksum('2', "abc"),
           host_checksum('2', "abc") ^ 1);
  EXPECT_NE(s->screen.find(report), std::string::npos) << s->screen;
}

TEST_F(Cis, DownloadWrapsRecordNumbersAfterNine) {
  std::string host = request('1', "DBWRAP.BIN");
  std::string expected;
  // Numbers are single digits, so 9 is followed by 0. Each record holds its own number as data,
  // which makes a lost or repeated one visible in the file.
  const char numbers[] = "234567890123";
  for (const char* n = numbers; *n; n++) {
    host += record(*n, std::string(1, *n));
    expected += *n;
  }
  host += eof_record('4') + "\n";
  EXPECT_EQ(serve(host), 0);
  EXPECT_EQ(drive->read("WRAP.BIN"), expected);
}

TEST_F(Cis, UnexpectedRecordNumberFailsTheDownload) {
  // The checksum of this record is right, so there is no '/' and no second chance: a number out of
  // step ends the transfer with NAK.
  std::string host = request('1', "DBSKIP.BIN") + record('3', "abc") + eof_record('4') + "\n";
  EXPECT_EQ(serve(host), -1);
  EXPECT_NE(s->screen.find("Got record 063 expecting 061\n"), std::string::npos) << s->screen;
  EXPECT_EQ(drive->read("SKIP.BIN"), "\x1A");  // closed with its end mark
  EXPECT_EQ(s->sent, std::string(".") + NAK);
}

TEST_F(Cis, TimeOutInsideADownloadFailsIt) {
  // Record 3 breaks off after one byte. Its 'x' never reaches the file, and the count on the
  // screen stays at the 3 bytes of record 2. Closing after a failure adds ^Z to a binary file too.
  std::string host = request('1', "DBCUT.BIN") + record('2', "abc") + std::string{SOH, '3', 'x'};
  EXPECT_EQ(serve(host), -1);
  EXPECT_EQ(drive->read("CUT.BIN"), "abc\x1A");
  EXPECT_EQ(s->sent, std::string("..") + NAK);
  EXPECT_NE(s->screen.find("3 Characters Received "), std::string::npos);
}

TEST_F(Cis, RefusedRequestsAreAnsweredWithNak) {
  // Each of these arrives with a good checksum and is refused for its content: no usable name, an
  // unknown direction letter or a file that is not there. The NAK takes the place of the first
  // dot.
  for (const char* req : {"DB../", "DB..", "DB", "UBSUB/", "XBNAME.TXT", "UBMISSING.TXT"}) {
    s->sent.clear();
    EXPECT_EQ(serve(request('1', req) + "\n"), -1) << req;
    EXPECT_EQ(s->sent, std::string(1, NAK)) << req;
  }
  // Too long for a request.
  s->sent.clear();
  EXPECT_EQ(serve(request('1', "DB" + std::string(30, 'N')) + "\n"), -1);
  EXPECT_EQ(s->sent, std::string(1, NAK));
}

TEST_F(Cis, TheLongestNameARequestHoldsIsTaken) {
  // 23 data bytes: the mode letters and a 21-character name.
  EXPECT_EQ(serve(request('1', "DBABCDEFGHIJKLMNOPQ.BIN") + record('2', "x") + eof_record('3') + "\n"), 0);
  EXPECT_EQ(drive->read("ABCDEFGHIJKLMNOPQ.BIN"), "x");
}

TEST_F(Cis, DownloadNameLosesItsDirectories) {
  EXPECT_EQ(serve(request('1', "DB../UP.BIN") + record('2', "x") + eof_record('3') + "\n"), 0);
  EXPECT_EQ(drive->read("UP.BIN"), "x");
}

TEST_F(Cis, AsciiUploadStopsAtTheFirstCtrlZ) {
  drive->write("UP.TXT", std::string("hello\r\n") + "\x1A" + "after the mark");
  // The first dot confirms the start of the upload, before any record goes out; the other two
  // answer the data record and the end record.
  std::string host = request('1', "UAUP.TXT") + "." + "." + "." + "\n";
  EXPECT_EQ(serve(host), 0);
  auto sent = parse_sent(s->sent);
  ASSERT_EQ(replies(sent), ".##");
  EXPECT_EQ(sent[1].number, '2');
  EXPECT_EQ(sent[1].data, "hello\r\n");
  EXPECT_TRUE(sent[1].checksum_ok);
  EXPECT_TRUE(sent[2].end);
  EXPECT_EQ(sent[2].data, std::string(1, EOT));
  EXPECT_TRUE(sent[2].checksum_ok);
  EXPECT_FALSE(transfer_files.transmit_open);
}

TEST_F(Cis, BinaryUploadAfterRequestNineNumbersRecordsFromZero) {
  std::string data;
  // The step 7 is odd, so the first 256 bytes take every value once. Byte 150 is 1050 mod 256 =
  // 1Ah, where an ASCII upload would stop.
  for (int i = 0; i < 300; i++) data += static_cast<char>(i * 7);
  drive->write("BIG.BIN", data);
  std::string host = request('9', "UBBIG.BIN") + "." + "..." + "\n";
  EXPECT_EQ(serve(host), 0);
  auto sent = parse_sent(s->sent);
  ASSERT_EQ(replies(sent), ".###");
  EXPECT_EQ(sent[1].number, '0');
  EXPECT_EQ(sent[2].number, '1');
  EXPECT_EQ(sent[3].number, '2');
  EXPECT_EQ(sent[1].data + sent[2].data, data);  // ^Z and control bytes are data here
  // A full record carries 256 data bytes, counted before quoting, so 300 bytes travel as 256 and
  // 44.
  EXPECT_EQ(sent[1].data.size(), 256u);
  for (int i = 1; i <= 3; i++) EXPECT_TRUE(sent[i].checksum_ok) << i;
  EXPECT_TRUE(sent[3].end);
}

TEST_F(Cis, RejectedRecordIsSentAgainAtMostFourTimes) {
  drive->write("R.BIN", "abc");
  // Two rejections, then accepted; then the end record.
  EXPECT_EQ(serve(request('1', "UBR.BIN") + "." + "/x." + "." + "\n"), 0);
  auto sent = parse_sent(s->sent);
  ASSERT_EQ(replies(sent), ".####");
  EXPECT_EQ(sent[1].data, sent[3].data);
  EXPECT_EQ(sent[3].number, '2');
  EXPECT_EQ(error_total, 2);
  EXPECT_NE(s->screen.find("Got 0170 for record ACK\n"), std::string::npos);

  // Four rejections fail the transfer.
  s->sent.clear();
  // Here all four '#' are copies of the same record. After the fourth rejection NAK is sent and no
  // end record follows.
  EXPECT_EQ(serve(request('1', "UBR.BIN") + "." + "////" + "\n"), -1);
  sent = parse_sent(s->sent);
  EXPECT_EQ(replies(sent), std::string(".####") + NAK);
  EXPECT_FALSE(transfer_files.transmit_open);
}

// The file is already open when the 'x' arrives in place of the confirming dot, so this path has
// to close it before any record has gone out.
TEST_F(Cis, UploadNotConfirmedClosesTheFile) {
  drive->write("N.BIN", "abc");
  EXPECT_EQ(serve(request('1', "UBN.BIN") + "x\n"), -1);
  EXPECT_EQ(s->sent, std::string(".") + NAK);
  EXPECT_FALSE(transfer_files.transmit_open);
}

TEST_F(Cis, RequestsFollowOneAnotherInOneExchange) {
  drive->write("ONE.BIN", "1");
  std::string host = std::string{ESC, 'I'} + request('1', "UBONE.BIN") + ".." + "." + request('5', "DBTWO.BIN") +
                     record('2', "2") + eof_record('3') + "\n";
  EXPECT_EQ(serve(host), 0);
  EXPECT_EQ(drive->read("TWO.BIN"), "2");
}

}  // namespace

namespace {

// Garbage from the host ends the exchange, whatever it holds.
TEST_F(Cis, RandomHostBytesEndTheExchange) {
  // The fixed seed gives the same bytes in each run, so a failing round can be repeated.
  uint32_t seed = 777;
  auto next = [&seed](uint32_t range) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the lowest eight are
    // dropped.
    return (seed >> 8) % range;
  };
  // About two draws in three come from this list. Purely random bytes would seldom form a request
  // and would hardly get beyond its first check.
  const char pieces[] = {SOH, ETX, EOT, DLE, ESC, 'A', 'I', 'D', 'U', 'B', '.', '1', '2', 'x'};
  for (int round = 0; round < 300; round++) {
    std::string host;
    for (int i = 0, n = static_cast<int>(next(60)); i < n; i++)
      host += next(3) ? pieces[next(sizeof pieces)] : static_cast<char>(next(256));
    int r = serve(host);
    EXPECT_TRUE(r == 0 || r == -1);
    // A round can break off inside a transfer, so both files are closed before the next one
    // starts.
    close_receive_file(0);
    close_transmit_file();
  }
}

}  // namespace
