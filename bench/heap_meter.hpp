// Peak heap use of a stretch of code, measured by wrapping the C allocator of the whole
// benchmark binary (libyaml allocates with malloc, the value tree through operator new,
// which ends in malloc too). Only for benchmarks: the wrappers replace malloc process-wide.
#pragma once

#include <cstddef>

namespace bench {

// Starts a measurement: the peak is reset to what is in use now.
void heap_meter_reset();

// The most bytes in use since the last reset, above what was in use at the reset.
std::size_t heap_meter_peak_above_reset();

}  // namespace bench
