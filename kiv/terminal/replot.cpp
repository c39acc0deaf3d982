// Stub: replaced by the replot viewer.
#include "kiv/terminal/replot.h"
int replot(int) { return 2; }
