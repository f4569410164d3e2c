// The sources a channel and a recorder make of classes built on top of
// DataSourceBase: the Mixed source that combines a channel's Sweeps and
// Continuous sources, and a recorder's time-marks source. Each is made
// through one function here, so the classes can be exchanged in one place.
#pragma once

#include "platform/types.h"

namespace sorv::model {

class DataChannelBase;
class DataSourceBase;

// A new combined source (parent: channel; ABA mode when abaMode) over the
// sweeps and continuous sources (each held with a reference), with one
// internal reference for the caller; null when none can be made.
DataSourceBase* CreateCombinedDataSource(DataChannelBase* channel, bool abaMode, DataSourceBase* sweeps,
                                         DataSourceBase* continuous);

// A new time-marks source named name (parent: channel, the recorder's first
// channel), with one internal reference for the caller; null when none can
// be made. The recorder calls it once, under its recorder lock.
DataSourceBase* CreateTimemarksDataSource(DataChannelBase* channel, const OLECHAR* name);

}  // namespace sorv::model
