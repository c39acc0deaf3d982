// Placeholder: the phone book.
#include "ombrel/phonebook/phonebook.h"

void dial_from_book() {}
