// Helpers of the storage tests: files in memory, whole streams, element
// lists.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/atl/comptr.h"
#include "platform/propidl.h"
#include "platform/storage.h"

namespace storage_test {

using ATL::ComPtr;

constexpr DWORD kReadWrite = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kRead = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

// A byte array in memory holding `bytes`.
inline ComPtr<ILockBytes> MemoryBytes(const std::vector<BYTE>& bytes = {}) {
  ComPtr<ILockBytes> array;
  EXPECT_EQ(S_OK, CreateILockBytesOnHGlobal(nullptr, TRUE, &array));
  if (!bytes.empty()) {
    ULARGE_INTEGER zero{};
    ULONG done = 0;
    EXPECT_EQ(S_OK, array->WriteAt(zero, bytes.data(), static_cast<ULONG>(bytes.size()), &done));
  }
  return array;
}

// What a byte array holds.
inline std::vector<BYTE> BytesOf(ILockBytes* array) {
  STATSTG stat{};
  EXPECT_EQ(S_OK, array->Stat(&stat, STATFLAG_NONAME));
  std::vector<BYTE> bytes(static_cast<size_t>(stat.cbSize.QuadPart));
  ULARGE_INTEGER zero{};
  ULONG got = 0;
  if (!bytes.empty()) {
    EXPECT_EQ(S_OK, array->ReadAt(zero, bytes.data(), static_cast<ULONG>(bytes.size()), &got));
  }
  return bytes;
}

inline HRESULT WriteStream(IStorage* storage, const char16_t* name, const std::vector<BYTE>& bytes) {
  ComPtr<IStream> stream;
  HRESULT hr = storage->CreateStream(name, kCreate, 0, 0, &stream);
  if (FAILED(hr)) return hr;
  ULONG done = 0;
  return bytes.empty() ? S_OK : stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &done);
}

// The stream's content; empty and *result set on failure.
inline std::vector<BYTE> ReadStream(IStorage* storage, const char16_t* name, HRESULT* result = nullptr) {
  ComPtr<IStream> stream;
  HRESULT hr = storage->OpenStream(name, nullptr, kRead, 0, &stream);
  std::vector<BYTE> bytes;
  if (SUCCEEDED(hr)) {
    STATSTG stat{};
    hr = stream->Stat(&stat, STATFLAG_NONAME);
    if (SUCCEEDED(hr)) {
      bytes.resize(static_cast<size_t>(stat.cbSize.QuadPart));
      ULONG got = 0;
      hr = bytes.empty() ? S_OK : stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
      if (SUCCEEDED(hr) && got != bytes.size()) hr = E_FAIL;
    }
  }
  if (result != nullptr) *result = hr;
  if (FAILED(hr)) bytes.clear();
  return bytes;
}

// Names of a storage's elements as EnumElements lists them.
inline std::vector<std::u16string> Names(IStorage* storage) {
  std::vector<std::u16string> names;
  ComPtr<IEnumSTATSTG> elements;
  EXPECT_EQ(S_OK, storage->EnumElements(0, nullptr, 0, &elements));
  STATSTG stat{};
  while (elements && elements->Next(1, &stat, nullptr) == S_OK) {
    names.emplace_back(stat.pwcsName);
    CoTaskMemFree(stat.pwcsName);
  }
  return names;
}

}  // namespace storage_test
