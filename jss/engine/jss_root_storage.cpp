/*
 * Forwards to the container layer with the Jss element policy filled in, so opening and creating a
 * root follow the same dialect.
 */
#include "jss_root_storage.h"

namespace sorv::jss {

HRESULT OpenRootStorage(storage::CPhysicalByteArray* byteArray, bool readOnly, CZssPtr<CRootStorage>* root) {
  return storage::OpenRootStorage(byteArray, storage::kJssElementPolicy, readOnly, false, root);
}

HRESULT CreateRootStorage(storage::CPhysicalByteArray* byteArray, DWORD flags, CZssPtr<CRootStorage>* root) {
  return storage::CreateRootStorage(byteArray, storage::kJssElementPolicy, flags, root);
}

}  // namespace sorv::jss
