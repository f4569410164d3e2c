// The whole recording model of the framework, for loaders and tests that
// build recordings: the recording root, recorders and groups, channels and
// their sources (with segments, source sweeps and the combined and
// time-marks sources), values, recorder sweeps, triggers and time marks.
#pragma once

#include "model/channels.h"
#include "model/data_segment.h"
#include "model/data_segment_async.h"
#include "model/data_segment_combined.h"
#include "model/data_source.h"
#include "model/data_source_combiner.h"
#include "model/data_source_kinds.h"
#include "model/data_source_timemarks.h"
#include "model/data_sweeps.h"
#include "model/data_values.h"
#include "model/groups.h"
#include "model/linearization.h"
#include "model/mark_kinds.h"
#include "model/recorder_sweeps.h"
#include "model/recorders.h"
#include "model/recording.h"
#include "model/save_info_base.h"
#include "model/source_factories.h"
#include "model/time_marks.h"
#include "model/triggers.h"
#include "model/vnorm.h"
