// A client of the storage server in a process of its own: it creates
// ZSSFiles by CLSID (or ProgID) from the registry, as any client does.
//
//   zss_client write <path>   creates a container with nested storages,
//                             streams and a container nested in a stream
//   zss_client read <path>    opens it read-only and prints every element,
//                             depth first: "storage <path> id=<n>" or
//                             "stream <path> size=<n> discarded=<n> id=<n>
//                             hash=<FNV-1a of the readable bytes>"
//   zss_client progid         prints the CLSID the ProgID names
//
// Exit codes: 0 done, 1 a call failed (the call and HRESULT on stderr),
// 2 bad arguments.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "StructuredStorage.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/utf.h"

namespace {

using ATL::Bstr;
using ATL::ComPtr;

struct Failure {
  const char* what;
  HRESULT hr;
};

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) throw Failure{what, hr};
}

std::vector<BYTE> Pattern(size_t size, unsigned seed) {
  std::vector<BYTE> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>((i * 31 + seed * 7) ^ (i >> 8));
  return bytes;
}

void Write(IZSSStream* stream, std::vector<BYTE> bytes) {
  INT done = 0;
  Check(stream->Write(bytes.data(), static_cast<INT>(bytes.size()), &done), "IZSSStream::Write");
  if (done != static_cast<INT>(bytes.size())) throw Failure{"IZSSStream::Write count", E_FAIL};
}

ComPtr<IZSSStream> NewStream(IZSSStorage* parent, const char16_t* name, INT identifier, size_t size, unsigned seed) {
  ComPtr<IZSSStream> stream;
  Check(parent->CreateStream(Bstr(name), zssFlags_CreateStream, &stream), "IZSSStorage::CreateStream");
  Write(stream, Pattern(size, seed));
  BYTE properties[24];
  for (int i = 0; i < 24; ++i) properties[i] = static_cast<BYTE>(seed + i);
  Check(stream->SetProperties(identifier, properties), "IZSSStream::SetProperties");
  return stream;
}

ComPtr<IZSSStorage> NewStorage(IZSSStorage* parent, const char16_t* name, DWORD flags = zssFlags_CreateStorage) {
  ComPtr<IZSSStorage> storage;
  Check(parent->CreateStorage(Bstr(name), static_cast<zssFlags>(flags), &storage), "IZSSStorage::CreateStorage");
  return storage;
}

ComPtr<IZSSFiles> Files() {
  ComPtr<IZSSFiles> files;
  Check(CoCreateInstance(CLSID_ZSSFiles, nullptr, CLSCTX_INPROC_SERVER, IID_IZSSFiles,
                         reinterpret_cast<void**>(&files)),
        "CoCreateInstance(CLSID_ZSSFiles)");
  return files;
}

void WriteContainer(const std::u16string& path) {
  ComPtr<IZSSStorage> root;
  Check(Files()->CreateStorage(Bstr(std::u16string_view(path)), zssFlags_CreateSmallFile, &root),
        "IZSSFiles::CreateStorage");
  NewStream(root, u"RecordingInfo.xml", 0x4F464E49, 700, 1);
  ComPtr<IZSSStorage> system = NewStorage(root, u"System");
  ComPtr<IZSSStorage> recorder = NewStorage(system, u"Recorder 1");
  NewStream(recorder, u"Samples", 0x4454414D, 5000, 2);
  ComPtr<IZSSStream> sweeps = NewStream(recorder, u"Sweeps", 0x49505753, 3000, 3);
  Check(sweeps->Discard(1000), "IZSSStream::Discard");
  ComPtr<IZSSStorage> nested = NewStorage(system, u"Nested", zssFlags_CreateStorageOnStream);
  ComPtr<IZSSStorage> inner = NewStorage(nested, u"Inner");
  NewStream(inner, u"Deep", 7, 2100, 4);
  NewStream(nested, u"Beside", 8, 10, 5);
}

unsigned long long Hash(const std::vector<BYTE>& bytes) {
  unsigned long long h = 1469598103934665603ull;
  for (BYTE b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

void Walk(IZSSStorage* storage, const std::string& path) {
  INT count = 0;
  Check(storage->GetElementCount(&count), "IZSSStorage::GetElementCount");
  for (INT index = 1; index <= count; ++index) {
    Bstr name;
    zssFlags flags{};
    LONGLONG size = 0, discarded = 0;
    Check(storage->GetElementInfo(index, &name, &flags, &size, &discarded), "IZSSStorage::GetElementInfo");
    INT identifier = 0;
    BYTE properties[24];
    Check(storage->GetElementProperties(index, &identifier, properties), "IZSSStorage::GetElementProperties");
    const std::string child = path + "/" + platform::ToUtf8(std::u16string(name.m_str, name.Length()));
    if (flags & zssFlags_TypeStorage) {
      std::printf("storage %s id=%d\n", child.c_str(), identifier);
      ComPtr<IZSSStorage> sub;
      Check(storage->OpenStorage(name, zssFlags_OpenStorageReadOnly, &sub), "IZSSStorage::OpenStorage");
      Walk(sub, child);
      continue;
    }
    ComPtr<IZSSStream> stream;
    Check(storage->OpenStream(name, zssFlags_OpenStreamReadOnly, &stream), "IZSSStorage::OpenStream");
    LONGLONG at = 0;
    Check(stream->Seek(discarded, zssSeekFlags_Begin, &at), "IZSSStream::Seek");
    std::vector<BYTE> bytes(static_cast<size_t>(size - discarded));
    INT done = 0;
    Check(stream->Read(bytes.data(), static_cast<INT>(bytes.size()), &done), "IZSSStream::Read");
    bytes.resize(static_cast<size_t>(done));
    std::printf("stream %s size=%lld discarded=%lld id=%d hash=%016llx\n", child.c_str(),
                static_cast<long long>(size), static_cast<long long>(discarded), identifier,
                Hash(bytes));
  }
}

void ReadContainer(const std::u16string& path) {
  ComPtr<IZSSStorage> root;
  Check(Files()->OpenStorage(Bstr(std::u16string_view(path)), zssFlags_OpenStorageReadOnly, &root),
        "IZSSFiles::OpenStorage");
  Walk(root, "");
}

void PrintProgId() {
  CLSID clsid = GUID_NULL;
  Check(CLSIDFromProgID(u"Sorvana.StructuredStorage.ZSSFiles", &clsid), "CLSIDFromProgID");
  OLECHAR text[40];
  StringFromGUID2(clsid, text, 40);
  std::printf("%s\n", platform::ToUtf8(text).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc >= 2 ? argv[1] : "";
  if (!((command == "write" || command == "read") && argc == 3) && !(command == "progid" && argc == 2)) {
    std::fputs("usage: zss_client write|read <path> | progid\n", stderr);
    return 2;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  int result = 0;
  try {
    if (command == "progid") {
      PrintProgId();
    } else {
      const std::u16string path = platform::ToUtf16(argv[2]);
      if (command == "write")
        WriteContainer(path);
      else
        ReadContainer(path);
    }
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s failed: 0x%08x\n", failure.what, static_cast<unsigned>(failure.hr));
    result = 1;
  }
  CoUninitialize();
  return result;
}
