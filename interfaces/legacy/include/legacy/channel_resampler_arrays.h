// The two operations of the ChannelResampler class that its type library
// does not publish: they follow Flags in the vtable of IChannelResampler, so
// a client that holds the class's IChannelResampler (from the class itself,
// never from another implementation) reaches them by a static_cast to
// IChannelResamplerArrays. IDispatch does not know them.
//
// The includer generates LegacyRecording.h (sorv_idl ... HEADER_ONLY).
#pragma once

#include "LegacyRecording.h"

namespace LegacyRecording {

struct IChannelResamplerArrays : public IChannelResampler {
  // The next frames as GetNextMuxDataBuffer makes them (at most 8192), each
  // column apart: *Analog a VARIANT vector (lower bound 1) with one VT_R4
  // vector (lower bound 1) per analog column, *Event likewise with VT_I2
  // vectors per event column; null when the list has no column of that
  // kind or no frame was made. *lItemCount the frames. E_POINTER for a null
  // out pointer; what GetNextMuxDataBuffer answers otherwise.
  STDMETHOD(GetNextChannelArrays)(LONG* lItemCount, SAFEARRAY** Analog, SAFEARRAY** Event) = 0;
  // The next frames with the two index ranges of each array swapped, so
  // that each column's values lie together: *Analog VT_R4 [frames][columns]
  // (lower bounds 1), *Event VT_I2 likewise; a one-index array (one column)
  // as GetNextMuxDataBuffer gives it. Null as above; the same answers.
  STDMETHOD(GetNextTransposedArrays)(LONG* lItemCount, SAFEARRAY** Analog, SAFEARRAY** Event) = 0;
};

}  // namespace LegacyRecording
