// The loaders of legacy and foreign recordings join the loader module's
// object map (compiled into the module itself, so that the linker keeps the
// entries), in the map's order: Orbel, ZRF, Sulvane, Kavor, Bastor. The
// legacy recording wrapper's entry comes before them.
#include "szrfloader/loaders.h"

namespace sorv::szrf {

OBJECT_ENTRY_AUTO(CLSID_OrbelLoader, OrbelLoader)
OBJECT_ENTRY_AUTO(CLSID_ZRFLoader, ZRFLoader)
OBJECT_ENTRY_AUTO(CLSID_SulvaneLoader, SulvaneLoader)
OBJECT_ENTRY_AUTO(CLSID_KavorLoader, KavorLoader)
OBJECT_ENTRY_AUTO(CLSID_BastorLoader, BastorLoader)

}  // namespace sorv::szrf
