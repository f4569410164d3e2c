#include "jss_root_storage.h"

namespace sorv::jss {

HRESULT OpenRootStorage(zss::CPhysicalByteArray* byteArray, bool readOnly, CZssPtr<CRootStorage>* root) {
  return zss::OpenRootStorage(byteArray, zss::kJssElementPolicy, readOnly, false, root);
}

HRESULT CreateRootStorage(zss::CPhysicalByteArray* byteArray, DWORD flags, CZssPtr<CRootStorage>* root) {
  return zss::CreateRootStorage(byteArray, zss::kJssElementPolicy, flags, root);
}

}  // namespace sorv::jss
