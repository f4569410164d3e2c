// The converter joins the loader module's object map (compiled into the
// module itself, so that the linker keeps the entry), and the framework's
// segments of timestamped data get their converters from it.
#include "model/data_segment_async.h"
#include "szrfloader/async_sample_converter.h"

namespace sorv::szrf {

OBJECT_ENTRY_AUTO(CLSID_AsyncSampleConverter, CAsyncSampleConverter)

namespace {

// A converter made in the server, not through the registry.
HRESULT MakeConverter(IAsyncSampleConverter** converter) {
  if (converter == nullptr) return E_POINTER;
  *converter = nullptr;
  CComObject<CAsyncSampleConverter>* object = nullptr;
  HRESULT hr = CComObject<CAsyncSampleConverter>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  object->AddRef();
  hr = object->QueryInterface(IID_IAsyncSampleConverter, reinterpret_cast<void**>(converter));
  object->Release();
  return hr;
}

const bool g_converterFactorySet = (model::SetAsyncSampleConverterFactory(&MakeConverter), true);

}  // namespace

}  // namespace sorv::szrf
