#include "zss_root_storage.h"

namespace sorv::zss {

HRESULT OpenRootStorage(CPhysicalByteArray* byteArray, bool readOnly, bool recovery, CZssPtr<CRootStorage>* root) {
  return OpenRootStorage(byteArray, kZssElementPolicy, readOnly, recovery, root);
}

HRESULT CreateRootStorage(CPhysicalByteArray* byteArray, DWORD flags, CZssPtr<CRootStorage>* root) {
  return CreateRootStorage(byteArray, kZssElementPolicy, flags, root);
}

}  // namespace sorv::zss
