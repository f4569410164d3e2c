// Reading the XML documents of an SZRF file: the framework's node reads
// (model/xml_nodes.h) bound to the SZRF number rules, and the child texts as
// the BSTRs the readers hand on. No state; any thread.
#pragma once

#include <utility>

#include "model/xml_helpers.h"
#include "model/xml_nodes.h"
#include "platform/atl.h"
#include "platform/module.h"
#include "platform/msxml.h"
#include "platform/strings.h"

namespace sorv::szrf {

// SZRF documents write numbers as typed values, read leniently.
inline constexpr model::XmlNumberRules kSzrfNumbers = model::XmlNumberRules::kTypedValue;

using model::DocumentElement;
using model::ParentElement;
using model::SelectNode;
using model::SelectNodes;

// The text of the child `name` (the first node the name selects, as its
// typed value); null when there is no such child.
inline ATL::Bstr ChildText(IXMLDOMNode* node, const OLECHAR* name) {
  ATL::Bstr text;
  BSTR value = nullptr;
  if (SUCCEEDED(model::GetXmlChildString(node, name, &value))) {
    text.Attach(value);
    if (text.m_str == nullptr) text = u"";
  }
  return text;
}
// Whether the child exists and converts by the SZRF rules; *value is left
// alone otherwise.
inline bool ChildInt(IXMLDOMNode* node, const OLECHAR* name, int* value) {
  const std::optional<int32_t> found = model::ChildInteger(node, name, kSzrfNumbers);
  if (found) *value = *found;
  return found.has_value();
}
inline bool ChildDouble(IXMLDOMNode* node, const OLECHAR* name, double* value) {
  const std::optional<double> found = model::ChildDouble(node, name, kSzrfNumbers);
  if (found) *value = *found;
  return found.has_value();
}

// Several children of an element in one walk, by the SZRF rules.
using model::XmlField;
using model::XmlFieldKind;
class ChildFields : public model::XmlChildFields {
 public:
  template <size_t N>
  ChildFields(IXMLDOMNode* element, const XmlField (&fields)[N]) : XmlChildFields(element, fields, kSzrfNumbers) {}
  // The fields of a table made once (its rules the SZRF rules).
  ChildFields(IXMLDOMNode* element, const model::XmlFieldTable& table) : XmlChildFields(element, table) {}
  // The fields another reader found (model::SelectEverywhereWithFields).
  explicit ChildFields(model::XmlChildFields&& read) : XmlChildFields(std::move(read)) {}
  // As ChildInt / ChildDouble on field i.
  bool Int(size_t i, int* value) const {
    const std::optional<int32_t> found = Integer(i);
    if (found) *value = *found;
    return found.has_value();
  }
  bool Real(size_t i, double* value) const {
    const std::optional<double> found = Double(i);
    if (found) *value = *found;
    return found.has_value();
  }
};

// The children of a catalogue's "Channel" element that every channel kind
// reads, in one walk.
class ChannelFields : public ChildFields {
 public:
  // kHasProperties: whether a "Property" element lies anywhere below.
  enum Field { kName, kPhysicalName, kUnits, kPrimaryColor, kSecondaryColor, kDelay, kChannelType, kHasProperties };
  explicit ChannelFields(IXMLDOMNode* element) : ChildFields(element, Table()) {}
  // Fields read by Table() elsewhere.
  explicit ChannelFields(model::XmlChildFields&& read) : ChildFields(std::move(read)) {}

  // Read for every channel: the names made ready once.
  static const model::XmlFieldTable& Table() {
    static const model::XmlFieldTable table(kFields, kSzrfNumbers);
    return table;
  }
 private:
  static constexpr XmlField kFields[] = {
      {u"Name", XmlFieldKind::kString},          {u"PhysicalName", XmlFieldKind::kString},
      {u"TechnicalUnits", XmlFieldKind::kString}, {u"PrimaryColor", XmlFieldKind::kInteger},
      {u"SecondaryColor", XmlFieldKind::kInteger}, {u"Delay", XmlFieldKind::kDouble},
      {u"ChannelType", XmlFieldKind::kInteger},    {u"Property", XmlFieldKind::kPresentBelow}};
};

}  // namespace sorv::szrf
