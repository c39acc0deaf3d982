// The file manager (I CHR): DIR, TYPE, DEL, REN, CD and drive changes.
#pragma once

void file_manager();
