// An SZRF recording of timestamped records and linearized samples, for
// tests and as a base of the load fuzz target: one recorder with
//   1. "Lin", an analog channel (samples 0 .. 39 of the recorder, scaled by
//      0.5) whose scaling record names the polynomial 1 + 2x + x^2 (id 7),
//   2. "Power", a calculated channel: records (0, 1.5), (0.002, 2.5),
//      (0.002, 3.5), (0.005, -4) in the segment and the same times + 1 s in
//      the sweep,
//   3. "Mains", a harmonic analysis with "Storage" 6 (sweeps and continuous
//      data): five 432-byte records 1 ms apart in each (HarmonicFieldValue),
// one continuous segment at 0 s and one sweep at 1 s, 40 samples at 1 ms.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "testing/szrf_builder.h"

namespace sorv::testing {

SzrfTree TimestampedRecordingTree();

// The value record k of the harmonic fixture holds in the field at offset.
float HarmonicFieldValue(int k, int offset);
// n harmonic records 1 ms apart from start, fields HarmonicFieldValue.
std::vector<uint8_t> HarmonicRecordBytes(int n, double start);
// Calculated records (time, value), 16 bytes each.
std::vector<uint8_t> CalculatedRecordBytes(const std::vector<std::pair<double, double>>& records);

}  // namespace sorv::testing
