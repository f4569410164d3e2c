// A recording as a client sees it, minus its own saver: forwards every
// IRecording call to the wrapped recording but answers E_NOINTERFACE for
// ISupportSave, so that Save Recording copies it through the outside writer
// (the generic copier) and the copy can be compared with the recording's own
// save of the same request.
#pragma once

#include <functional>

#include "RecordingInterface.h"
#include "platform/atl.h"

namespace sorv::testing {

// What a wrapper answers for Groups in place of the recording's own (a test's
// fake model below the recording); the recording's groups come in.
using GroupsWrapper = std::function<ATL::ComPtr<IDataGroups>(IDataGroups* groups)>;

// A new wrapper of recording (which it holds); null for a null recording.
// With wrapGroups, Groups answers what it makes of the recording's groups.
ATL::ComPtr<IRecording> WithoutSaver(IRecording* recording, GroupsWrapper wrapGroups = {});

}  // namespace sorv::testing
