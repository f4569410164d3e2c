// IPhysicalByteArray: a byte array a client supplies, on which a container
// can be formatted and opened. Its one definition is the storage type
// library's (StructuredStorage.idl).
#pragma once

#include "StructuredStorage.h"
