// A shortcut of the platform's DOM for readers of many small values: the
// typed value of the node a query selects, and the values of several
// children at once, without node objects; and the elements of several names
// in one walk over a document.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/msxml.h"

#ifndef _WIN32
namespace platform {
// What selectSingleNode(query) on node and get_nodeTypedValue on its result
// give, without making the node object in between: S_OK and the value;
// S_FALSE and VT_EMPTY when the query selects nothing; a node not of the
// platform's DOM: E_NOINTERFACE (ask selectSingleNode instead); E_POINTER
// for a null value; a bad query or a value that does not fit its data type:
// E_FAIL with error info, as those two members report it. Any thread; takes
// the node's document lock for the call.
PLATFORM_EXPORT HRESULT SelectTypedValue(IXMLDOMNode* node, const OLECHAR* query, VARIANT* value);

// One read of SelectChildValues: the first child element called `name` (an
// unprefixed name, as the plain-name query selects it), as its typed value
// (get_nodeTypedValue) or, when `text`, its text (get_text, VT_BSTR). When
// `anyDepth`, the first element so called anywhere below instead (as
// ".//name" selects it), found in the same walk.
struct ChildValueQuery {
  const OLECHAR* name;
  bool text;
  bool anyDepth = false;
  // For a typed read of an element without a data type whose text is an
  // integer as VT_I4 converts back to text ("0", "-12", "345": no "+", no
  // leading zero, within 32 bits): VT_I4 instead of that text (VT_BSTR).
  bool integer = false;
};
// The names of a set of ChildValueQuery reads, checked and converted once
// for a reader that asks the same children of many elements (the
// SelectChildValues below). Immutable once made: any thread may use it.
class ChildValueNames {
 public:
  static constexpr size_t kMaxCount = 12;
  static constexpr size_t kMaxName = 32;
  // Prepares queries[0..count). valid() is false when there are more than
  // kMaxCount, or a name is longer than kMaxName units or no plain name
  // (ask with the queries themselves then).
  PLATFORM_EXPORT ChildValueNames(const ChildValueQuery* queries, size_t count);
  bool valid() const { return valid_; }
  size_t count() const { return count_; }
  // Query i's name in ASCII, and how it reads (as ChildValueQuery).
  const char* name(size_t i) const { return names_[i]; }
  size_t size(size_t i) const { return sizes_[i]; }
  bool text(size_t i) const { return text_[i]; }
  bool anyDepth(size_t i) const { return anyDepth_[i]; }
  bool integer(size_t i) const { return integer_[i]; }

 private:
  char names_[kMaxCount][kMaxName];
  unsigned char sizes_[kMaxCount] = {};
  bool text_[kMaxCount] = {};
  bool anyDepth_[kMaxCount] = {};
  bool integer_[kMaxCount] = {};
  size_t count_ = 0;
  bool valid_ = false;
};

// What selectNodes("//" + name) on node gives for each of the names (the
// names of a ChildValueNames; how they read does not matter), found in one
// walk over node's document under one lock: lists[i], the list of the
// elements called name(i). S_OK; E_NOINTERFACE for a node not of the
// platform's DOM; E_INVALIDARG, nothing selected, when names are not valid()
// or node is detached from its document's tree (ask selectNodes); E_POINTER
// for null lists; E_OUTOFMEMORY. The lists are null unless S_OK. Any thread.
PLATFORM_EXPORT HRESULT SelectEverywhere(IXMLDOMNode* node, const ChildValueNames& names, IXMLDOMNodeList** lists);

struct ElementValueRowsFiller;
// The rows of SelectEverywhereValues: for each element found, the values of
// its children (names.count() of them, VT_EMPTY where none) and, where the
// reader asked for it, the element's node object (null otherwise). Owns
// what it holds; one thread at a time.
class ElementValueRows {
 public:
  ElementValueRows() = default;
  PLATFORM_EXPORT ~ElementValueRows();
  ElementValueRows(const ElementValueRows&) = delete;
  ElementValueRows& operator=(const ElementValueRows&) = delete;
  size_t size() const { return nodes_.size(); }
  size_t width() const { return width_; }
  // Row i's values; a reader may take them over (leaving VT_EMPTY).
  VARIANT* values(size_t i) { return values_.data() + i * width_; }
  IXMLDOMNode* node(size_t i) const { return nodes_[i]; }

 private:
  friend struct ElementValueRowsFiller;
  size_t width_ = 0;
  std::vector<VARIANT> values_;
  std::vector<IXMLDOMNode*> nodes_;  // each holds a reference
};
// Asked, under the document lock, with an element's child values: whether
// the reader wants the element's node object too. Must not call into the
// DOM.
using ElementNodeWanted = bool (*)(const VARIANT* values, void* context);

// One walk over node's document under one lock for readers of many like
// elements: the elements called elements.name(0), as selectNodes("//" +
// name) finds them, become rows (cleared first) of their children read as
// SelectChildValues(children) reads them, with no node object made except
// where wanted (may be null: never) asks for it; for the other names,
// lists[i] (i >= 1; lists[0] stays null) as SelectEverywhere gives them.
// Results and errors as SelectEverywhere; E_INVALIDARG also when children
// are not valid(). Rows and lists are empty unless S_OK. Any thread.
PLATFORM_EXPORT HRESULT SelectEverywhereValues(IXMLDOMNode* node, const ChildValueNames& elements,
                                               const ChildValueNames& children, ElementNodeWanted wanted,
                                               void* context, ElementValueRows* rows, IXMLDOMNodeList** lists);

// The children of an element read in one walk under one lock: values[i]
// (VariantInit first) gets what queries[i] reads, or stays VT_EMPTY when
// node has no such child or its value does not fit its data type. S_OK;
// E_NOINTERFACE for a node not of the platform's DOM (ask for each child
// instead); E_INVALIDARG, nothing read, when a name is no plain name;
// E_POINTER for null arrays; E_OUTOFMEMORY. Any thread.
PLATFORM_EXPORT HRESULT SelectChildValues(IXMLDOMNode* node, const ChildValueQuery* queries, size_t count,
                                          VARIANT* values);
// As above for prepared names (values[0..names.count())); E_INVALIDARG,
// nothing read, when names are not valid().
PLATFORM_EXPORT HRESULT SelectChildValues(IXMLDOMNode* node, const ChildValueNames& names, VARIANT* values);
}  // namespace platform
#endif
