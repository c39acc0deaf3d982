// Names of the control characters the programs act on or send.
#pragma once
#include <cstdint>

constexpr uint8_t NUL = 0x00;
constexpr uint8_t SOH = 0x01;
constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ENQ = 0x05;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t BEL = 0x07;
constexpr uint8_t BS = 0x08;
constexpr uint8_t TAB = 0x09;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t FORM_FEED = 0x0C;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t SO = 0x0E;
constexpr uint8_t SI = 0x0F;
constexpr uint8_t DLE = 0x10;
constexpr uint8_t XON = 0x11;   // DC1
constexpr uint8_t DC2 = 0x12;   // ^R
constexpr uint8_t XOFF = 0x13;  // DC3
constexpr uint8_t DC3 = 0x13;
constexpr uint8_t DC4 = 0x14;  // ^T
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t SUB = 0x1A;  // ^Z, the CP/M end-of-file mark
constexpr uint8_t ESC = 0x1B;

constexpr uint8_t CTRL_C = ETX;
constexpr uint8_t CTRL_K = 0x0B;
constexpr uint8_t CTRL_X = CAN;
constexpr uint8_t CTRL_Z = SUB;
