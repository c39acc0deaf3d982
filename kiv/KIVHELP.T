                        KIV -- LONG HELP

  ^S pauses this text; after ^S, ^C or ^X stops it, any other key goes on.
  For the short screen type ? or h.

STARTING KIV

  kiv [host options] [command words]

  Words of the command line are run as if typed at the first prompt
  (at most 19 of them). Words beginning with -- are host options:

  --line=SPEC       the serial line: modem (default: the built-in Hayes
                    modem; ATDT host:port dials a telnet host), /dev/ttyXX
                    (/dev/ttyXX@RATE keeps the device at RATE bit/s, such
                    as 115200, whatever b sets),
                    tcp:HOST:PORT, telnet:HOST:PORT, exec:COMMAND (a
                    pseudo-terminal), pipe:COMMAND (a socket pair), loopback
  --drive=X:DIR     drive X (A to F) is the host directory DIR; A: is the
                    working directory unless mapped
  --printer=FILE    printer output is appended to FILE (default kiv.prn)
  --printer='|CMD'  printer output is piped to the command CMD
  --console=ansi    draw the H-19 screen on this terminal (default on a
                    terminal)
  --console=h19     pass every console byte unchanged (default otherwise)
  --clock=FACTOR    scale every counted wait: 2 makes time-outs and pauses
                    twice as long, 0.5 half as long (1 = normal)
  --keyprefix=^X    the prefix key that starts the Z-100 keys (HOME, INSLINE,
                    I CHR, BREAK, F0 to F12 ...); --keyprefix=none: none.
                    The default is ^]. kiv --help lists the key map.
  --help            print the host options and the key map, then exit
  --version         print the version, then exit

THE COMMAND LINE

  The prompt >>>a: shows the current disk. A line is cut at its first ';'
  (or, when it has none, at its first '\'); each part is broken into words
  at blanks and tabs, and each word is one command, chosen by its first
  letter. Commands that take file names use the words after them.
  A failing command prints "Type HELP" and the rest of the line is dropped.

    dir;t                 list the directory, then terminal mode
    call bigbbs t         dial bigbbs, then terminal mode
    *text                 send text to the line (terminal mode until sent)

COMMANDS

  PHONING AND THE LINE
  b1200         set the line to 1200 baud. Rates: 45 50 75 110 134 150 300
                600 1200 1800 2000 2400 4800 9600 19200
  call NAME     look NAME up in PHONES.T, set its baud rate, dial it; the
                per-call options (marked * below) are cleared first
  bye           hang up: drop DTR for a moment, then restore the line
  o             drop DTR (hang up) and stay down until bye, b or call
  off           write the capture, close the files, hang up, leave kiv
  br            send a break on the line

  TERMINAL MODE
  t             terminal mode; letters after t set options (ta, t2, tl ...)
  t NAME        open NAME as the capture file, then terminal mode
  unix          terminal mode
  chat          talk keyboard to keyboard (echo, half duplex, view, auto LF)
  *text         send text (a line end by the send mode), then return

  In terminal mode the INSLINE key returns to the command prompt, HOME
  clears the screen, Shift-BREAK sends a break, HELP shows the terminal
  help and I CHR replots the capture buffer. With option j the escape
  character (^_ unless set with pe) is the only local key.

  FILE TRANSFER (XMODEM)
  r NAME...     receive the named files          rcv NAME  CRC, view data
  r             receive in batch mode (names sent with the files)
  s NAME...     send the named files (batch mode for several names or *, ?)
  s             alone: the status display
  f NAME        upload NAME as text in terminal mode (f letters as for t;
                fr: CR at line ends, fb: binary, fp: wait for the prompt)

  Transfer letters after r and s (for this one command):
    7   7-bit line: block numbers and checksums masked to 7 bits
    b   batch transfer with pathnames
    c   CRC-16 instead of the checksum
    k   1024-byte blocks
    q   quiet: no block counter
    t   terminal mode after the transfer
    v   view the data while it moves
    y   replace an existing file without asking
    z   ZMODEM instead of XMODEM (below)

  A file that exists is met with Replace/Append/Quit (r/a/q)?.

  FILE TRANSFER (ZMODEM)
  rz            receive the files the sender names (one or more)
  sz PAT...     send the files the names and patterns give
  rzt, szt ...  t, q and y keep their meanings; v shows a line per
                step instead of the data. Letters 7, b, c and k do
                nothing for ZMODEM.

  A file that exists is kept and the new one goes beside it as
  NAME-1.EXT (rzy replaces it); an open capture or transmit file is never
  replaced. A partial file of the same name is resumed when the sender
  asks for it (sz -r) and its first part matches; a file cut short stays
  under its name and is said to be partial. ^X stops a transfer.
  In terminal mode a transfer the host starts (sz) begins by itself and
  terminal mode goes on afterwards; a receiver started on the host (rz)
  asks for the names to send (an empty answer declines). --zmodem=manual
  turns both off.

  CAPTURE BUFFER
  close         write the captured text to disk, close both files
  dump          takes the words after it and does nothing
  w             write the captured text to the capture file
  kill          empty the capture buffer
  rew           rewind: terminal mode shows, prints and writes the whole
                buffer again
  reset [SIZE]  reset the terminal, write the capture and close the
                files; with SIZE, a buffer of SIZE bytes
  rep [N]       replot: review the capture buffer, from its start or N
                lines before the newest text. Keys: space next page,
                BS or v back a page, p back a line, LF one more line,
                b from the start, o search for a text, n search again,
                k kill the buffer, z discard the rest after the cursor,
                x show the rest and leave; any other key leaves

  FILES AND DISKS
  B:            make B: the current disk (A: to F:; files must be closed)
  dir [PAT...]  directory, four names a line (no pattern: all files)
  dirr [PAT...] directory with sizes in sectors and the transmission time
                at the current baud rate
  era PAT...    erase files, asking y/n/q for each (also -ra)
  type PAT...   show text files; squeezed files are decoded as shown
  list PAT...   the same through DOS output (for redirection)
  wc PAT...     count lines, words and characters (a key stops it)
  help          this text (KIVHELP.T on the current disk, else the copy
                installed with kiv)
  h, ?          the short help screen
  s             status: capture, files, send mode, pacing, baud rate,
                buffer use, errors counted since the last status

  OTHER
  init          restore the start-up settings; the rest of the line is
                dropped
  m             (this function disabled)
  x             write the capture, close the files and leave kiv
  Ctrl-C        typed at the prompt, leaves kiv

OPTION LETTERS

  e or - followed by letters sets options on, d followed by letters sets
  them off; t and f take them too (on). ! in a word turns the letters
  after it off (e2!l). Options marked * are cleared by call; a, e and v
  last for one command only. Examples: ta (terminal mode with auto LF),
  t2 (let the service's host drive transfers), dl (printer off).

  2 *  the information service's host may take over the line: SI from
       the host starts its A protocol (identification, uploads and
       downloads that the host asks for); FF clears the screen
  a    auto LF: LF after CR when sending a key or echoing (one command)
  b *  send mode BINARY: uploads go out unchanged
  c    write the capture and close the capture file (t stays at the prompt)
  d    capture on (ed); with the squelch option s set, dd turns it off
  e    echo received text back to the host; f waits for each echo
       (one command)
  f *  full duplex (the opposite of h)
  g *  go: uploads may proceed (XOFF and XON from the host change it)
  h *  half duplex: what is sent is shown here too
  i *  transparency: the capture file gets every byte unchanged
  j *  jove mode: no XOFF accounting, all keys sent, the escape
       character (^_ unless set with pe) leaves terminal mode
  k    1024-byte XMODEM blocks
  l *  line printer: received text is printed
  n *  send mode NL ONLY: uploads end lines with LF
  o    leave kiv instead of prompting when the words are done
  p *  send mode WAIT FOR PROMPT: after each line wait for the go
       character (pg) from the host
  q *  host paced: answerback on ENQ and ^F; control codes in an upload
       act; f waits for XON
  r *  send mode CR ONLY: uploads end lines with CR
  s *  squelch: ^R and ^T from the host switch the capture on and off
  t *  pacing: uploads wait pt loops every pw characters
  v    view control characters as ^X; vv also marks bit 7 with ~
       (one command)
  w *  send mode CR WAIT FOR NL: send CR, wait for the LF echo
  x *  leave terminal mode when the text or file being sent is done
  z *  EOF on ^Z: a captured ^Z closes the capture file

PARAMETERS

  p followed by a letter and a decimal number:
  peN   escape character N (decimal; pe27 makes ESC the leave key)
  pgN   go character N that ends a WAIT FOR PROMPT pause (default 10, LF)
  ppN   pause: idle passes that end a pause and release XOFF (default 7500)
  ptN   loops of a pacing wait; ticks of echo waits (default 400)
  pwN   characters between pacing waits (default 1)

PHONES.T

  One system per line, fields separated by TAB:
    name<TAB>dial string<TAB>b1200
  The name is written in lower case; call takes any abbreviation of it
  and the first line that begins with it wins. The dial string is sent
  to the modem followed by CR (for the built-in modem: ATDT host:port).
  A field b followed by a rate sets the baud rate first; rates not in
  the table are ignored. A ^Z ends the file.

SQUEEZED FILES

  type and list decode squeezed files (those that begin with the mark
  76h FFh) as they show them: first the name they are listed under and
  the name stored inside, then the text.

THE STATUS LINE

  In terminal mode the 25th line shows what is being sent and received.
  A transfer shows its block or character count there.
