// The COM parts every model class shares: IDispatch over the recording
// interface library and ISupportErrorInfo for one interface.
//
// The recording interface library's tables are linked into the framework
// (and so into every loader that links it), so the model's dispatch parts
// find their type information whether or not the carrier library
// (sorvRecordingInterface.olb) is registered.
#pragma once

#include "RecordingInterface.h"
#include "platform/atl.h"

namespace sorv::model {

// The type information holder of the model's dispatch parts: bound to the
// recording interface library made from the tables linked into this module
// (ATL::CComLinkedTypeInfoHolder).
using RecordingTypeInfoHolder = ATL::CComLinkedTypeInfoHolder<&GetTypeLibData_RecordingInterface>;

// The recording interface library made from the tables linked into this
// module: made once on first use (any thread), never released; null when the
// tables cannot be read.
inline ITypeLib* RecordingTypeLibrary() noexcept { return RecordingTypeInfoHolder::LinkedLibrary(); }

// The dispatch part of a dual interface of the recording interface library.
template <class Interface>
using RecordingDispatch =
    ATL::IDispatchImpl<Interface, &PLATFORM_UUIDOF(Interface), &LIBID_RecordingInterface, 1, 0, RecordingTypeInfoHolder>;

// ISupportErrorInfo answering S_OK for the class's main interface Iid only.
template <const IID& Iid>
class ATL_NO_VTABLE SupportErrorInfoFor : public ISupportErrorInfo {
 public:
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) override { return IsEqualIID(riid, Iid) ? S_OK : S_FALSE; }
};

}  // namespace sorv::model
