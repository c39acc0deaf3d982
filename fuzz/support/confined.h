// Checks for the fuzz targets that write files.
#pragma once
#include <string>

// True when everything under dir is a plain file directly inside it: the
// names a remote sent stayed in the directory they were received into.
bool only_plain_files(const std::string& dir);
