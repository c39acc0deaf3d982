// The ZMODEM driver: runs the engine over the device entry points, with
// counted time for its time-outs and the DOS services for its files.
#include "zmodem/driver.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/devices.h"
#include "platform/dos.h"
#include "zmodem/zmodem.h"

namespace {

// Output is handed to the line in pieces of about this size, so that an
// answer from the receiver is looked at between them.
constexpr size_t PUMP_BYTES = 16384;
// Bytes taken from the line at most before the engine sees them.
constexpr int INPUT_BYTES = 4096;
// Writes and reads gather in a buffer of this size.
constexpr int FILE_BUFFER = 16384;
// Progress is told at least every this many bytes.
constexpr long PROGRESS_STEP = 16384;
// Bytes a sender streams beyond the receiver's latest ZACK.
constexpr long STREAM_WINDOW = 65536;
// Numbered names tried for a file that exists: NAME-1.EXT up to this.
constexpr int KEEP_BOTH_MAX = 999;

struct Transfer {
  // Points at the caller's options, which must therefore live until the transfer returns.
  const ZmodemOptions* options;
  Zmodem engine;
  // The file under way.
  int handle;
  char name[ZMODEM_NAME_MAX + 80];  // its DOS name here
  long at;                          // the handle's position
  uint8_t buffer[FILE_BUFFER];
  int buffered;            // bytes in buffer
  uint32_t buffer_offset;  // receive: their offset; send: of the bytes read ahead
  // Set when a write takes fewer bytes than it was given. close_received() then reports this in
  // place of the outcome.
  bool disk_full;
  // Sending: the DOS names expanded from the arguments, the next to go,
  // and the names and dates found.
  std::vector<std::string> names;
  // Runs parallel to names: the same index belongs to the same file, so add to both together.
  std::vector<long> dates;
  size_t next;
  // Anything but 0 makes run() return -1, even when the session itself ended well.
  int unsent;  // arguments with no file found or opened
  long shown_position;
  const char* shown_name;
};

// One static object serves all the callbacks, which is why they ignore their context pointer, and
// zmodem_forced_save() can find the open file from outside. Two transfers can't run at the same
// time.
Transfer transfer;

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
  char line[400];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (transfer.options->report) {
    transfer.options->report(line);
  } else {
    con_printf("%s\r\n", line);
  }
}

// Told when the file changes, after another PROGRESS_STEP bytes, or when the position goes back,
// as it does when data is asked for again. The name is compared by its address, which is enough to
// tell an open file from none.
void show_progress(bool now) {
  const Zmodem& z = transfer.engine;
  const char* name = z.file_open ? z.info.name : "";
  long position = static_cast<long>(z.position);
  if (!now && name == transfer.shown_name && position - transfer.shown_position < PROGRESS_STEP &&
      position >= transfer.shown_position)
    return;
  transfer.shown_name = name;
  transfer.shown_position = position;
  if (!transfer.options->progress) return;
  ZmodemProgress p{z.sending, name, position, z.info.length, z.files_done, z.errors};
  transfer.options->progress(p);
}

// ---- receiving ----

int flush_written() {
  Transfer& t = transfer;
  if (t.buffered == 0) return 0;
  // Seeks just when the handle isn't already there, so data in sequence costs no extra call.
  if (t.at != static_cast<long>(t.buffer_offset)) {
    t.at = dos_seek(t.handle, static_cast<long>(t.buffer_offset), 0);
    if (t.at != static_cast<long>(t.buffer_offset)) return -1;
  }
  int written = dos_write(t.handle, t.buffer, t.buffered);
  if (written > 0) t.at += written;
  bool whole = written == t.buffered;
  // The buffer is emptied even after a short write, so that the flush on closing doesn't write the
  // same bytes again.
  t.buffered = 0;
  if (!whole) t.disk_full = true;
  return whole ? 0 : -1;
}

// Finds the size by seeking to the end. The size is left as it was when the file can't be opened.
bool exists(const char* name, long* size) {
  int h = dos_open(name, 0);
  if (h < 0) return false;
  *size = dos_seek(h, 0, 2);
  dos_close(h);
  return true;
}

bool held(const char* name) { return transfer.options->held_open && transfer.options->held_open(name); }

// NAME-n.EXT for the first n that is free; false when none is.
bool free_name(const char* name, char* out, int size) {
  // The number goes before the last dot: README.TXT becomes README-1.TXT, and a name without a dot
  // gets it at the end.
  const char* dot = strrchr(name, '.');
  int stem = dot && dot != name ? static_cast<int>(dot - name) : static_cast<int>(strlen(name));
  for (int n = 1; n <= KEEP_BOTH_MAX; n++) {
    snprintf(out, static_cast<size_t>(size), "%.*s-%d%s", stem, name, n, name + stem);
    long size_found;
    if (!exists(out, &size_found) && !held(out)) return true;
  }
  return false;
}

int offer(void*, const ZmFileInfo& info, uint32_t* start) {
  Transfer& t = transfer;
  char local[ZMODEM_NAME_MAX + 1];
  if (info.name_too_long || zmodem_local_name(info.name, local, sizeof local) != 0) {
    report("Illegal name '%s': skipped", local);
    return ZM_SKIP;
  }
  // The directory is put in front as it stands, so it must bring its own separator at the end.
  snprintf(t.name, sizeof t.name, "%s%s", t.options->directory ? t.options->directory : "", local);
  t.buffered = 0;
  t.at = 0;
  t.disk_full = false;
  long size = 0;
  bool found = exists(t.name, &size);
  bool is_held = held(t.name);
  *start = 0;
  // A resume is asked for here, or by the sender (ZCRESUM).
  bool resume = t.options->resume || info.resume;
  // Resumes if the file here has some bytes and fewer than announced, or if no length was
  // announced. A file of equal or greater length is handled as an existing one below, and so is
  // one that can't be opened.
  if (found && !is_held && resume && size > 0 && (info.length < 0 || size < info.length)) {
    t.handle = dos_open(t.name, 2);
    if (t.handle >= 0) {
      *start = static_cast<uint32_t>(size);
      t.at = dos_seek(t.handle, 0, 2);
      report("Receiving %s: resuming at %ld of %ld bytes", t.name, size, info.length);
      return ZM_ACCEPT;
    }
  }
  // An existing file is overwritten when the options say so, but not while it is held open. In the
  // other cases the new file gets a numbered name, and both are kept.
  if ((found || is_held) && !(t.options->replace && !is_held)) {
    char other[sizeof t.name];
    if (!free_name(t.name, other, sizeof other)) {
      report("%s exists: skipped", t.name);
      return ZM_SKIP;
    }
    report("%s exists: received as %s", t.name, other);
    snprintf(t.name, sizeof t.name, "%s", other);
  }
  t.handle = dos_create(t.name);
  if (t.handle < 0) {
    report("Can't create %s: skipped", t.name);
    return ZM_SKIP;
  }
  if (info.length >= 0)
    report("Receiving %s (%ld bytes)", t.name, info.length);
  else
    report("Receiving %s", t.name);
  return ZM_ACCEPT;
}

// Success may mean just that the bytes are in the buffer, so a full disk can show up at a later
// call. A count of 0 asks for the buffer to be written now.
int write_at(void*, uint32_t offset, const uint8_t* data, int count) {
  Transfer& t = transfer;
  if (count == 0) return flush_written();
  // Written out first when the new bytes don't follow on or don't fit: sixteen blocks of 1024 fill
  // the 16384 bytes, and the seventeenth causes the write. A single count must not exceed
  // FILE_BUFFER.
  if (t.buffered > 0 &&
      (offset != t.buffer_offset + static_cast<uint32_t>(t.buffered) || t.buffered + count > FILE_BUFFER)) {
    if (flush_written() != 0) return -1;
  }
  if (t.buffered == 0) t.buffer_offset = offset;
  memcpy(t.buffer + t.buffered, data, static_cast<size_t>(count));
  t.buffered += count;
  return 0;
}

// Reads at an offset without the buffer (a receive's partial file).
int read_direct(uint32_t offset, uint8_t* data, int count) {
  Transfer& t = transfer;
  if (t.at != static_cast<long>(offset)) {
    t.at = dos_seek(t.handle, static_cast<long>(offset), 0);
    if (t.at != static_cast<long>(offset)) return -1;
  }
  int got = dos_read(t.handle, data, count);
  if (got > 0) t.at += got;
  return got;
}

int read_received(void*, uint32_t offset, uint8_t* data, int count) {
  // The bytes asked for may still be in the buffer and not on the disk.
  if (flush_written() != 0) return -1;
  return read_direct(offset, data, count);
}

void close_received(void*, int outcome) {
  Transfer& t = transfer;
  const Zmodem& z = t.engine;
  flush_written();
  dos_close(t.handle);
  t.handle = -1;
  // Comes before the outcome, and gives the handle's position, because the engine's own position
  // may count bytes that never reached the disk.
  if (t.disk_full) {
    report("%s: partial, disk full after %ld bytes", t.name, t.at);
  } else if (outcome == ZM_COMPLETE) {
    report("%s: %lu bytes received", t.name, static_cast<unsigned long>(z.position));
  } else if (z.info.length >= 0) {
    report("%s: partial, %lu of %ld bytes", t.name, static_cast<unsigned long>(z.position), z.info.length);
  } else {
    report("%s: partial, %lu bytes", t.name, static_cast<unsigned long>(z.position));
  }
  show_progress(true);
}

// ---- sending ----

bool wild(const char* name) { return strpbrk(name, "*?") != nullptr; }

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long days_from_civil(int y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and the leap
  // day falls at its end. For 1980-01-01 this gives year 1979, day 306 of it, and the result 3652.
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since 1970 of a directory entry's DOS date and time.
long dos_date_seconds(const uint8_t* dta) {
  // Both words are stored low byte first. The date holds the year since 1980, the month and the
  // day in 7, 4 and 5 bits, and the time counts seconds in twos. A date of 0021h is 1980-01-01 and
  // gives 315532800; no date or an impossible month gives 0.
  unsigned time = dta[22] | dta[23] << 8;
  unsigned date = dta[24] | dta[25] << 8;
  if (date == 0) return 0;
  int year = 1980 + static_cast<int>(date >> 9), month = (date >> 5) & 15, day = date & 31;
  if (month < 1 || month > 12 || day < 1) return 0;
  long seconds = ((time >> 11) & 31) * 3600L + ((time >> 5) & 63) * 60L + (time & 31) * 2L;
  return days_from_civil(year, month, day) * 86400L + seconds;
}

void expand(int count, const char* const* names) {
  Transfer& t = transfer;
  uint8_t dta[FIND_DTA_SIZE];
  // The find calls put each entry into this buffer, so it must be set before the first one and
  // read before the next.
  dos_set_dta(dta);
  for (int i = 0; i < count; i++) {
    const char* pattern = names[i];
    const char* last = pattern;
    for (const char* p = pattern; *p; p++)
      if (*p == '/' || *p == '\\' || *p == ':') last = p + 1;
    bool found = false;
    for (int r = dos_find_first(pattern, 0); r == 0; r = dos_find_next()) {
      std::string name = wild(pattern) ? std::string(pattern, last) + reinterpret_cast<char*>(dta + 30) : pattern;
      t.names.push_back(name);
      t.dates.push_back(dos_date_seconds(dta));
      found = true;
      if (!wild(pattern)) break;
    }
    if (!found) {
      report("No file %s", pattern);
      t.unsent++;
    }
  }
}

// The name a file is announced under: its host name's last component,
// with its case; the DOS name's when there is no host name.
void announced_name(const char* dos_name, char* out, int size) {
  char host[1024];
  const char* from = dos_name;
  if (dos_host_path(dos_name, host, sizeof host) == 0) from = host;
  const char* last = from;
  for (const char* p = from; *p; p++)
    if (*p == '/' || *p == '\\' || *p == ':') last = p + 1;
  size_t n = strnlen(last, static_cast<size_t>(size - 1));
  memcpy(out, last, n);
  out[n] = 0;
}

int next_to_send(void*, ZmFileInfo* info) {
  Transfer& t = transfer;
  // Passes over files that won't open, counting each as unsent, until one does. Returning 0 tells
  // the engine that there are no more.
  while (t.next < t.names.size()) {
    size_t i = t.next++;
    const char* name = t.names[i].c_str();
    t.handle = dos_open(name, 0);
    long length = t.handle >= 0 ? dos_seek(t.handle, 0, 2) : -1;
    if (length < 0) {
      if (t.handle >= 0) dos_close(t.handle);
      t.handle = -1;
      report("Can't open %s", name);
      t.unsent++;
      continue;
    }
    t.at = length;
    // Drops what was read ahead from the file before. Without this, read_sent() would serve its
    // bytes for the same offsets of the new file.
    t.buffered = 0;
    snprintf(t.name, sizeof t.name, "%s", name);
    announced_name(name, info->name, sizeof info->name);
    info->length = length;
    info->mtime = t.dates[i];
    info->mode = 0644;
    report("Sending %s (%ld bytes)", t.name, length);
    return 1;
  }
  return 0;
}

int read_sent(void*, uint32_t offset, uint8_t* data, int count) {
  Transfer& t = transfer;
  // A request inside the buffer needs no disk access, which also helps when the receiver asks
  // again for recent data.
  bool inside = offset >= t.buffer_offset && offset < t.buffer_offset + static_cast<uint32_t>(t.buffered);
  if (!inside) {
    t.buffered = 0;
    t.buffer_offset = offset;
    int got = read_direct(offset, t.buffer, FILE_BUFFER);
    if (got < 0) return -1;
    t.buffered = got;
    if (got == 0) return 0;
  }
  int from = static_cast<int>(offset - t.buffer_offset);
  // May be fewer than asked for at the end of the buffer: at offset 16000 in a buffer filled from
  // 0, a request for 1024 gets 384.
  int n = t.buffered - from < count ? t.buffered - from : count;
  memcpy(data, t.buffer + from, static_cast<size_t>(n));
  return n;
}

void close_sent(void*, int outcome) {
  Transfer& t = transfer;
  const Zmodem& z = t.engine;
  dos_close(t.handle);
  t.handle = -1;
  if (outcome == ZM_COMPLETE) {
    report("%s: %lu bytes sent", t.name, static_cast<unsigned long>(z.position));
  } else {
    report("%s: not sent whole (%lu of %ld bytes)", t.name, static_cast<unsigned long>(z.position), z.info.length);
  }
  show_progress(true);
}

// ---- the loop ----

void send_output(Zmodem& z) {
  modem_write(z.out.data(), z.out.size());
  z.out.clear();
}

int run(Transfer& t) {
  Zmodem& z = t.engine;
  uint8_t input[INPUT_BYTES];
  bool line_gone = false;
  while (z.result == ZM_RUNNING) {
    bool more = zm_pump(z, PUMP_BYTES);
    send_output(z);
    // The engine may finish while pumping. Its last output has gone to the line by now.
    if (z.result != ZM_RUNNING) break;
    show_progress(false);
    if (con_ready() && con_in() == t.options->cancel_key) {
      zm_cancel(z, "Cancelled");
      // Sends the cancel sequence before the loop is left, so that the other side stops too.
      send_output(z);
      break;
    }
    int n = 0;
    int limit = zm_closing(z) ? 1 : INPUT_BYTES;  // what follows the end is the terminal's
    while (n < limit && modem_ready()) input[n++] = static_cast<uint8_t>(modem_in());
    if (n > 0) {
      zm_input(z, input, static_cast<size_t>(n));
      // Goes round again at once, so an answer such as a ZRPOS acts before more data is sent.
      continue;
    }
    // Looked at when no byte is waiting, so what arrived before the line went is still used.
    if (modem_gone()) {
      line_gone = true;
      break;
    }
    if (more) continue;
    // Nothing to send and nothing to read: sleeps until something happens or the engine's time is
    // up. The time that passed is what drives its time-outs.
    long passed = device_wait(zm_wait_us(z), WAKE_ANY);
    zm_elapse(z, passed);
  }
  send_output(z);
  if (line_gone) {
    zm_cancel(z, "Line gone");
    // With the line gone there is nowhere to send the cancel sequence.
    z.out.clear();
  }
  if (z.result == ZM_DONE && t.unsent == 0) {
    report("Transfer complete: %d file%s", z.files_done, z.files_done == 1 ? "" : "s");
    return 0;
  }
  if (z.result == ZM_DONE) {
    report("Transfer ended: %d file%s not sent", t.unsent, t.unsent == 1 ? "" : "s");
  } else {
    report("Transfer failed: %s", z.message);
  }
  return -1;
}

ZmConfig engine_config(const ZmodemOptions& options) {
  ZmConfig c = zm_default_config();
  c.escape_controls = options.escape_controls;
  // Telnet gives FFh a meaning of its own, so it must not go out raw on such a line.
  c.escape_ff = options.telnet;
  c.resume_check = true;
  // Bounds what is in flight, so that a receiver asking again after an
  // error has little stale data to hunt through.
  c.window = STREAM_WINDOW;
  return c;
}

void begin(const ZmodemOptions& options) {
  Transfer& t = transfer;
  t.options = &options;
  // Marks that no file is open, which zmodem_forced_save() relies on.
  t.handle = -1;
  t.at = 0;
  t.buffered = 0;
  t.buffer_offset = 0;
  t.disk_full = false;
  t.names.clear();
  t.dates.clear();
  t.next = 0;
  t.unsent = 0;
  // With no name and no position shown yet, the first progress report always goes out.
  t.shown_position = -1;
  t.shown_name = nullptr;
}

}  // namespace

ZmodemOptions zmodem_default_options() {
  ZmodemOptions o{};
  o.cancel_key = CAN;
  o.directory = "";
  return o;
}

int zmodem_receive(const ZmodemOptions& options) {
  // Has to come first: the callbacks and report() work on the state it sets up. In a send it also
  // clears the list that expand() then fills.
  begin(options);
  ZmFiles files{nullptr, offer, write_at, nullptr, read_received, close_received};
  zm_start_receive(transfer.engine, engine_config(options), files);
  return run(transfer);
}

int zmodem_send(int count, const char* const* names, const ZmodemOptions& options) {
  begin(options);
  expand(count, names);
  ZmFiles files{nullptr, nullptr, nullptr, next_to_send, read_sent, close_sent};
  zm_start_send(transfer.engine, engine_config(options), files);
  return run(transfer);
}

void zmodem_forced_save() {
  Transfer& t = transfer;
  // Before the first transfer the static handle is 0, which looks like an open file, so the
  // options are tested as well.
  if (!t.options || t.handle < 0) return;
  // When sending, the buffer holds bytes read ahead, and these must not be written into the file.
  if (!t.engine.sending) flush_written();
  dos_close(t.handle);
  t.handle = -1;
}

int zmodem_local_name(const char* remote, char* local, int size) {
  return dos_remote_name(remote, static_cast<int>(strlen(remote)), ZMODEM_NAME_MAX, local, size);
}

// Looks for "**", ZDLE, "B0" and one more digit, a byte at a time, with the progress kept in the
// caller's detector. Type 00 is the ZRQINIT of a sender and 01 the ZRINIT of a receiver. Any other
// last digit starts the search over.
int zmodem_detect(ZmodemDetector& d, uint8_t byte) {
  static const uint8_t start[] = {'*', '*', ZDLE, 'B', '0'};
  if (d.matched == 5) {
    d.matched = 0;
    if (byte == '0') return ZMODEM_SEEN_SENDER;
    if (byte == '1') return ZMODEM_SEEN_RECEIVER;
  }
  if (byte == start[d.matched]) {
    d.matched++;
  } else if (byte == '*') {
    // A further star after two keeps the count at two, so three stars before the ZDLE still match.
    // After a break later in the pattern, the star counts as a new first one.
    d.matched = d.matched == 2 ? 2 : 1;
  } else {
    d.matched = 0;
  }
  return ZMODEM_SEEN_NONE;
}
