// The two side models a QRF recording keeps from its description
// documents: the settings (channel names by channel id, from "Setting", for
// the names of trigger sources) and the system information (the acquisition
// program's assemblies and versions, from "SystemInfo", for the version fix
// of the scaling records). Both are built once while the recording opens
// and only read afterwards, from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/msxml.h"

namespace sorv::qrf {

// One channel of the settings.
class CSettingChannel {
 public:
  CSettingChannel(int32_t channelId, std::u16string name) : channelId_(channelId), name_(std::move(name)) {}
  int32_t GetChannelId() const { return channelId_; }
  const std::u16string& GetName() const { return name_; }

 private:
  int32_t channelId_;
  std::u16string name_;
};

// Mainframes, each a list of recorders, each a list of channels, in
// document order.
class CQRFSettings {
 public:
  // Reads every "Mainframe", below it every "Recorder", below that every
  // "Channel" of the document (ChannelID "i4" and Name; a channel without an
  // id is left out).
  static CQRFSettings Read(IXMLDOMDocument* document);
  // The name of the first channel (mainframes, recorders, channels in
  // order) with that id; nothing when none has it.
  std::optional<std::u16string> GetSettingChannelName(int32_t channelId) const;

 private:
  std::vector<std::vector<std::vector<CSettingChannel>>> mainframes_;
};

// The assemblies of "SystemInfo".
class CQRFSystemInfo {
 public:
  struct Assembly {
    std::u16string name, path, version;
  };
  // Reads every "Assembly" under the document element's child AssemblyInfo.
  static CQRFSystemInfo Read(IXMLDOMDocument* document);
  // The first assembly whose name equals `name` ignoring case (ASCII);
  // null when none.
  const Assembly* FindAssembly(std::u16string_view name) const;
  // The four numbers of its version ("%d.%d.%d.%d": the numbers read up to
  // the first that is missing; the others 0); nothing when there is no such
  // assembly.
  std::optional<std::array<int32_t, 4>> GetAssemblyVersion(std::u16string_view name) const;

 private:
  std::vector<Assembly> assemblies_;
};

// Whether the version fix of the scaling records applies: the assembly
// "Movrand4i.exe" in version 1.200.8326 (any fourth number).
bool NeedsOffsetFix(const CQRFSystemInfo* systemInfo);

}  // namespace sorv::qrf
