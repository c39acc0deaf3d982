// The replot viewer of the capture ring.
#pragma once

int replot(int lines);  // returns 2
