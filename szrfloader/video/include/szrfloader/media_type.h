// Media types held and handed out by the video filter: deep copies, their
// format block in task memory (CoTaskMemAlloc) and their pUnk counted, so
// that the receiver owns what it gets and frees it with FreeMediaType.
#pragma once

#include "DirectShow.h"

namespace sorv::szrf {

// Copies source into *target (whose old contents are not freed): the
// format block into new task memory, pUnk counted. S_OK; E_OUTOFMEMORY with
// *target holding no format block and no pUnk.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE& source);

// Frees the format block and releases pUnk; leaves both null and cbFormat 0.
void FreeMediaType(AM_MEDIA_TYPE& type);

// A media type the filter owns: a deep copy, freed when it goes.
class OwnedMediaType {
 public:
  OwnedMediaType() noexcept;
  ~OwnedMediaType() { FreeMediaType(type_); }
  OwnedMediaType(const OwnedMediaType&) = delete;
  OwnedMediaType& operator=(const OwnedMediaType&) = delete;

  // Replaces the held type with a deep copy of source; on failure the held
  // type stays as it was.
  HRESULT Assign(const AM_MEDIA_TYPE& source);
  const AM_MEDIA_TYPE& Get() const noexcept { return type_; }
  AM_MEDIA_TYPE& Get() noexcept { return type_; }

 private:
  AM_MEDIA_TYPE type_;
};

}  // namespace sorv::szrf
