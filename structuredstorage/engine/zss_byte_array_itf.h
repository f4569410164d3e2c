// IPhysicalByteArray: a byte array a client supplies, on which a container
// can be formatted and opened. Declared here until the generated interface
// header takes it over; the slot order and names are those of the storage
// type library.
#pragma once

#include "platform/unknwn.h"

// {8098371E-98AD-0192-BEF3-21B9A51D6B3E}
inline constexpr IID IID_IPhysicalByteArray = {
    0x8098371E, 0x98AD, 0x0192, {0xBE, 0xF3, 0x21, 0xB9, 0xA5, 0x1D, 0x6B, 0x3E}};

struct IPhysicalByteArray : public IUnknown {
  // Reads up to BytesToProcess bytes at Offset; *BytesProcessed = bytes read.
  STDMETHOD(ReadAt)(LONGLONG Offset, unsigned char* Data, int BytesToProcess, int* BytesProcessed) = 0;
  // Writes BytesToProcess bytes at Offset; *BytesProcessed = bytes written.
  STDMETHOD(WriteAt)(LONGLONG Offset, unsigned char* Data, int BytesToProcess, int* BytesProcessed) = 0;
  STDMETHOD(SetSize)(LONGLONG Size) = 0;
  STDMETHOD(GetSize)(LONGLONG* Size) = 0;
  STDMETHOD(Flush)() = 0;
};
PLATFORM_DEFINE_UUIDOF(IPhysicalByteArray, IID_IPhysicalByteArray)
