// The settings and system-information models.
#include "qrf_side_models.h"

#include "qrf_xml.h"

namespace sorv::qrf {

namespace {

// Only A to Z change; every other character, accented letters included, compares as it is,
// whatever the locale.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  // Equal lengths are required first, which lets the loop index b by a's size.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

CQRFSettings CQRFSettings::Read(IXMLDOMDocument* document) {
  CQRFSettings settings;
  ATL::ComPtr<IXMLDOMNode> root = DocumentElement(document);
  if (!root) return settings;
  // The document element may itself be a "Mainframe".
  std::vector<ATL::ComPtr<IXMLDOMNode>> mainframes = Descendants(root, u"Mainframe");
  // The root goes in front to keep document order, which decides the channel found when an id
  // occurs twice.
  if (TagName(root) == u"Mainframe") mainframes.insert(mainframes.begin(), root);
  for (const auto& mainframe : mainframes) {
    // The list is added before its recorders are known, so a mainframe without any still has an
    // empty entry. The reference holds only until mainframes_ grows again, on the next pass.
    auto& recorders = settings.mainframes_.emplace_back();
    for (const auto& recorder : Descendants(mainframe, u"Recorder")) {
      auto& channels = recorders.emplace_back();
      for (const auto& channel : Descendants(recorder, u"Channel")) {
        const std::optional<int32_t> id = ChildInteger(channel, u"ChannelID", 32);
        if (!id) continue;
        // A channel without a Name is kept with an empty one, so a lookup of its id returns an
        // empty string rather than nothing.
        channels.emplace_back(*id, ChildText(channel, u"Name").value_or(std::u16string()));
      }
    }
  }
  return settings;
}

std::optional<std::u16string> CQRFSettings::GetSettingChannelName(int32_t channelId) const {
  for (const auto& recorders : mainframes_)
    for (const auto& channels : recorders)
      for (const CSettingChannel& channel : channels)
        if (channel.GetChannelId() == channelId) return channel.GetName();
  return std::nullopt;
}

CQRFSystemInfo CQRFSystemInfo::Read(IXMLDOMDocument* document) {
  CQRFSystemInfo info;
  ATL::ComPtr<IXMLDOMNode> assemblies = ChildElement(DocumentElement(document), u"AssemblyInfo");
  for (const auto& assembly : Descendants(assemblies, u"Assembly")) {
    // Missing texts become empty strings and the assembly is still listed. One without a version
    // therefore yields four zeros from GetAssemblyVersion, not nothing.
    info.assemblies_.push_back({ChildText(assembly, u"AssemblyName").value_or(std::u16string()),
                                ChildText(assembly, u"AssemblyPath").value_or(std::u16string()),
                                ChildText(assembly, u"AssemblyVersion").value_or(std::u16string())});
  }
  return info;
}

const CQRFSystemInfo::Assembly* CQRFSystemInfo::FindAssembly(std::u16string_view name) const {
  // The result points into assemblies_, so it must not outlive this object or a change to that
  // vector.
  for (const Assembly& assembly : assemblies_)
    if (EqualsIgnoringCase(assembly.name, name)) return &assembly;
  return nullptr;
}

std::optional<std::array<int32_t, 4>> CQRFSystemInfo::GetAssemblyVersion(std::u16string_view name) const {
  const Assembly* assembly = FindAssembly(name);
  if (assembly == nullptr) return std::nullopt;
  std::array<int32_t, 4> numbers{};
  // As "%d.%d.%d.%d" reads: each number after the dot of the one before,
  // reading stops at the first that is not there.
  std::u16string_view text = assembly->version;
  // "1.200.8326" gives 1, 200, 8326, 0, and "1.x.5" gives 1, 0, 0, 0: a break leaves the remaining
  // numbers at their initial 0, and the call still succeeds.
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (text.empty() || text.front() != u'.') break;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    if (!text.empty() && (text[0] == u'-' || text[0] == u'+')) digits = 1;
    const size_t signLength = digits;
    while (digits < text.size() && text[digits] >= u'0' && text[digits] <= u'9') ++digits;
    // A sign with no digit after it counts as a missing number.
    if (digits == signLength) break;
    const std::optional<int32_t> value = ParseInteger(text.substr(0, digits), 32);
    if (!value) break;
    numbers[k] = *value;
    // Removing the digits leaves the next separator at the front, where the following pass expects
    // its dot.
    text.remove_prefix(digits);
  }
  return numbers;
}

bool NeedsOffsetFix(const CQRFSystemInfo* systemInfo) {
  if (systemInfo == nullptr) return false;
  const auto version = systemInfo->GetAssemblyVersion(u"Movrand4i.exe");
  // The optional is tested before it is dereferenced. Since missing numbers read as 0, a shortened
  // version such as "1.200" does not match.
  return version && (*version)[0] == 1 && (*version)[1] == 200 && (*version)[2] == 8326;
}

}  // namespace sorv::qrf
