// The monotonic clock in milliseconds, for tests' deadlines.
#pragma once

long long now_ms();
