// IStream::CopyTo for the platform's own streams: reads from source through
// its own Read and writes to target in 64 KiB pieces. No lock is held while
// the target is written (it may be a clone of the source, or a stream of the
// same file). *pcbRead and *pcbWritten (when given) say how far it came, also
// after a failure, which is returned.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/guard.h"
#include "platform/objidl.h"

namespace platform::storage {

inline HRESULT CopyStreamBytes(IStream* source, IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                               ULARGE_INTEGER* pcbWritten) {
  if (pcbRead != nullptr) pcbRead->QuadPart = 0;
  if (pcbWritten != nullptr) pcbWritten->QuadPart = 0;
  if (target == nullptr) return STG_E_INVALIDPOINTER;
  return ComGuard([&]() -> HRESULT {
    std::vector<BYTE> chunk(64 * 1024);
    uint64_t left = cb.QuadPart, read = 0, written = 0;
    HRESULT hr = S_OK;
    while (left > 0) {
      ULONG got = 0;
      hr = source->Read(chunk.data(), static_cast<ULONG>(std::min<uint64_t>(left, chunk.size())), &got);
      if (FAILED(hr) || got == 0) break;
      read += got;
      ULONG put = 0;
      hr = target->Write(chunk.data(), got, &put);
      written += put;
      if (FAILED(hr)) break;
      left -= got;
    }
    if (pcbRead != nullptr) pcbRead->QuadPart = read;
    if (pcbWritten != nullptr) pcbWritten->QuadPart = written;
    return FAILED(hr) ? hr : S_OK;
  });
}

}  // namespace platform::storage
