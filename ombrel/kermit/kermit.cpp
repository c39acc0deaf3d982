// Placeholder: Kermit.
#include "ombrel/kermit/kermit.h"

// Both commands return at once, leaving the modem and files untouched.
void kermit_receive_command() {}
void kermit_send_command() {}
