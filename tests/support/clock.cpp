/*
 * Gives the monotonic clock in whole milliseconds, untouched by wall-clock changes.
 */
#include "tests/support/clock.h"

#include <time.h>

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
