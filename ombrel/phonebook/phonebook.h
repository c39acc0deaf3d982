// The phone book and dialing (F1).
#pragma once
#include <cstdint>

// Bytes of the phone book text held in book_area (while book_loaded).
extern uint16_t book_length;

// Shows the book, dials the entry whose selector is typed and reports the
// line settings; CR (or Escape alone) leaves without dialing. A missing
// or unreadable book writes "Cant Find %s\n" and changes nothing.
void dial_from_book();
