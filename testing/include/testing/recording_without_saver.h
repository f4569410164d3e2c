// A recording as a client sees it, minus its own saver: forwards every
// IRecording call to the wrapped recording but answers E_NOINTERFACE for
// ISupportSave, so that Save Recording copies it through the outside writer
// (the generic copier) and the copy can be compared with the recording's own
// save of the same request.
#pragma once

#include "RecordingInterface.h"
#include "platform/atl.h"

namespace sorv::testing {

// A new wrapper of recording (which it holds); null for a null recording.
ATL::ComPtr<IRecording> WithoutSaver(IRecording* recording);

}  // namespace sorv::testing
