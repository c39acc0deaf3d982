// The printer (platform internal): --printer=FILE appends to a file,
// --printer='|COMMAND' pipes to a command. Opened at the first byte.
#pragma once
#include <cstdint>
#include <string>

void printer_set_target(const std::string& target);
void printer_put(uint8_t byte);
bool printer_ready();
void printer_flush();
void printer_close();
// Flushes the console, the line and the printer (before exit).
void platform_flush_outputs();
