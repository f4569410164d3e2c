// The rules of a data source's data path where the recording formats differ.
// One cutting code (IDataSrc::Data, data_source_data.cpp), one value-at-time
// code and one reduction code (data_reader.h) serve every loader; where a
// format has a rule of its own, the source names it in its DataPathRules
// (DataSourceBase::GetDataPathRules), each difference a field below. The
// recorders' sources (the main loader's) keep kRecorderDataPathRules.
#pragma once

#include "model/data_reader.h"
#include "model/recorder_sweeps.h"

namespace sorv::model {

struct DataPathRules {
  // The first segment of a sweep or scaling entry continues the segment
  // before it (Continuous; Overlapped when it starts at or before that one's
  // last sample) when its first sample lies at most this many intervals
  // after the earlier's last sample, counting the larger of the two
  // intervals; further apart the relation is None.
  double continuationIntervals;
  // How the ends of a range and the starts of scaling entries meet sample
  // times: the first sample of a range is the one at or before its start,
  // the last the one at or after its end.
  SampleGrid grid;
  // Whether a sweep that meets the range only at one end (its first sample
  // on the range's end, or its last sample on the range's start) gives that
  // one sample; otherwise only a sweep of one sample on the range's start
  // does.
  bool closedRanges;
  // Whether a scaling entry that starts between two samples serves the
  // sample after its start (every sample belongs to the entry in force at
  // its time, a sample up to grid.tolerance intervals before the entry
  // counting as after it); otherwise that sample stays with the entry
  // before, and only an entry that starts on a sample serves it.
  bool entryServesSampleAfterItsStart;
  // Whether the first scaling entry also serves the samples before its time
  // in Data (GetValueAtTime still answers nothing there); otherwise a range's
  // samples start at the first entry's time.
  bool firstEntryServesEarlierSamples;
  // What the format's floating-point samples are: physical values (the
  // scaling entries apply to integer samples only) or raw values scaled like
  // integers, in the segments' reads and in GetValueAtTime alike.
  FloatSamples floats;
};

// The rules of the recorders' sources.
inline constexpr DataPathRules kRecorderDataPathRules = {
    1.0001, kRecorderSampleGrid, false, false, false, FloatSamples::kPhysical};

}  // namespace sorv::model
