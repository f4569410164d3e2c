// The target file of a save: how every saver of the loader library lays a
// new file down so that a failed or aborted save never leaves one that looks
// complete. The file is made under a temporary name beside the target
// ("<target>.saving") and takes the target's name only when complete.
#pragma once

#include <string>

#include "StructuredStorage.h"
#include "platform/atl.h"

namespace sorv::szrf {

// The name a save writes under before the file is complete.
std::u16string TemporarySaveName(const std::u16string& target);

// Whether both names lead to the same file (after links), or to the same
// place when one does not exist yet.
bool SameFile(const std::u16string& a, const std::u16string& b);

// Moves a finished container (every part file) from its temporary name to
// the target. A one-part container replaces a one-part target in one step,
// so the old target stays whole until the new one is in place; otherwise the
// target's old parts are removed first (through files). S_OK, or the
// failing rename's HRESULT.
HRESULT MoveContainer(IZSSFiles* files, const std::u16string& from, const std::u16string& to);

}  // namespace sorv::szrf
