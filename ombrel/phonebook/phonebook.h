// The phone book and dialing (F1).
#pragma once

void dial_from_book();
