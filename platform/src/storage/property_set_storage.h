// The property sets of any storage (IPropertySetStorage), as
// StgCreatePropSetStg and a compound-file storage's QueryInterface give it.
#pragma once

#include "platform/propidl.h"

namespace platform::storage {

// A property set storage over `storage` (AddRef'd). QueryInterface for any
// other interface than IPropertySetStorage goes to `identity` (null: the
// object is its own identity), so that a storage can hand it out as one of
// its interfaces. Throws std::bad_alloc.
IPropertySetStorage* MakePropertySetStorage(IStorage* storage, IUnknown* identity);

}  // namespace platform::storage
