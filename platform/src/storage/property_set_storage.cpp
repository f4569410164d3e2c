#include "storage/property_set_storage.h"
namespace platform::storage {
IPropertySetStorage* MakePropertySetStorage(IStorage*, IUnknown*) { throw std::bad_alloc(); }
}
