// IDispatch of the model classes over the linked recording interface library.
#include "model/recording_dispatch.h"

#include "platform/typelib.h"

namespace sorv::model {

// Gives the model's IDispatch classes their type information from one type library, created on
// first use and shared from then on. Bind and SetTypeLib both draw on it; a failed creation is
// remembered as null and not retried.
ITypeLib* RecordingTypeLibrary() noexcept {
  static ITypeLib* const library = [] {
    ITypeLib* lib = nullptr;
    return SUCCEEDED(PlatformCreateTypeLib(GetTypeLibData_RecordingInterface(), &lib)) ? lib : nullptr;
  }();
  return library;
}

void RecordingTypeInfoHolder::Bind() noexcept {
  std::call_once(bound_, [this] {
    if (ITypeLib* lib = RecordingTypeLibrary()) CComTypeInfoHolder::SetTypeLib(lib);
  });
}

HRESULT RecordingTypeInfoHolder::SetTypeLib(ITypeLib* typeLib) noexcept {
  Bind();
  if (typeLib == nullptr) typeLib = RecordingTypeLibrary();
  return CComTypeInfoHolder::SetTypeLib(typeLib);
}

}  // namespace sorv::model
