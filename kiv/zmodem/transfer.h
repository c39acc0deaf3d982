// ZMODEM transfers of kiv: the commands rz and sz, and the transfers the
// host starts while terminal mode runs.
#pragma once

// Receives the files the sender names. 0 when every file arrived whole
// and the session ended properly, else -1.
int zmodem_receive_files();
// Sends the files the patterns name (as a batch send expands them).
// 0 when the receiver took every one whole, else -1.
int zmodem_send_files(int count, char** patterns);
// A ZMODEM receiver started on the host: asks for the names of files to
// send and sends them; an empty answer declines (the host's receiver is
// cancelled). The transfer result, or 1 when declined.
int zmodem_offer_send();
