// XPath 1.0 selection through pugixml, with namespace prefixes from the
// document's SelectionNamespaces property.
//
// pugixml compares names as written (prefix included) and knows no
// namespace bindings of its own, so a name test whose prefix the selection
// namespaces declare is rewritten before compiling:
//   p:name  ->  *[namespace-uri()='URI' and local-name()='name']
//   p:*     ->  *[namespace-uri()='URI']
// (on the attribute axis the same with @*). Unprefixed names and prefixes the
// property does not declare keep pugixml's own rule: they match by the name
// as written.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>

#include "xml/xml_core.h"

namespace platform::xml {

namespace {

constexpr bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
constexpr bool IsNamePart(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Quotes a URI as an XPath literal; false when it holds both quote characters.
bool Literal(const std::string& text, std::string* out) {
  const char quote = text.find('\'') == std::string::npos ? '\'' : '"';
  if (text.find(quote) != std::string::npos) return false;
  *out = quote + text + quote;
  return true;
}

bool RewriteNames(std::string_view e, const std::vector<std::pair<std::string, std::string>>& ns, std::string* out,
                  std::string* error) {
  out->clear();
  out->reserve(e.size());
  const size_t n = e.size();
  size_t k = 0;
  bool operand = false;  // the previous token ends an operand (so '*' multiplies, "and" is an operator)
  auto lookupUri = [&](std::string_view prefix) -> const std::string* {
    for (const auto& [p, uri] : ns)
      if (p == prefix) return &uri;
    return nullptr;
  };
  while (k < n) {
    const char c = e[k];
    if (IsXmlSpace(c)) {
      out->push_back(c);
      ++k;
      continue;
    }
    if (c == '\'' || c == '"') {
      size_t end = e.find(c, k + 1);
      end = end == std::string_view::npos ? n : end + 1;
      out->append(e.substr(k, end - k));
      k = end;
      operand = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (c == '.' && k + 1 < n && e[k + 1] >= '0' && e[k + 1] <= '9')) {
      while (k < n && ((e[k] >= '0' && e[k] <= '9') || e[k] == '.')) out->push_back(e[k++]);
      operand = true;
      continue;
    }
    if (c == '.') {
      const size_t len = k + 1 < n && e[k + 1] == '.' ? 2 : 1;
      out->append(e.substr(k, len));
      k += len;
      operand = true;
      continue;
    }
    if (c == '$') {
      out->push_back(c);
      ++k;
      while (k < n && (IsNamePart(e[k]) || e[k] == ':')) out->push_back(e[k++]);
      operand = true;
      continue;
    }
    if (c == '*') {
      out->push_back(c);
      ++k;
      operand = !operand;
      continue;
    }
    if (!IsNameStart(c)) {
      out->push_back(c);
      ++k;
      if (c == ':' && k < n && e[k] == ':') out->push_back(e[k++]);
      operand = c == ')' || c == ']';
      continue;
    }
    // A name: operator, axis, function, node type or name test.
    size_t end = k;
    while (end < n && IsNamePart(e[end])) ++end;
    const std::string_view first = e.substr(k, end - k);
    if (operand && (first == "and" || first == "or" || first == "mod" || first == "div")) {
      out->append(first);
      k = end;
      operand = false;
      continue;
    }
    std::string_view prefix, local = first;
    if (end + 1 < n && e[end] == ':' && e[end + 1] != ':') {
      prefix = first;
      size_t localEnd = end + 1;
      if (e[localEnd] == '*') {
        ++localEnd;
      } else {
        while (localEnd < n && IsNamePart(e[localEnd])) ++localEnd;
      }
      local = e.substr(end + 1, localEnd - end - 1);
      end = localEnd;
    }
    size_t after = end;
    while (after < n && IsXmlSpace(e[after])) ++after;
    const bool call = after < n && e[after] == '(';
    const bool axis = after + 1 < n && e[after] == ':' && e[after + 1] == ':';
    const std::string* uri = prefix.empty() || call || axis ? nullptr : lookupUri(prefix);
    if (!uri) {
      out->append(e.substr(k, end - k));
    } else {
      std::string uriLiteral, localLiteral;
      if (!Literal(*uri, &uriLiteral)) {
        *error = "The namespace URI cannot be used in an expression.";
        return false;
      }
      *out += "*[namespace-uri()=" + uriLiteral;
      if (local != "*") {
        Literal(std::string(local), &localLiteral);
        *out += " and local-name()=" + localLiteral;
      }
      *out += "]";
    }
    k = end;
    operand = !call && !axis;
  }
  return true;
}

// The node after n in document order among those below context: below n
// when `below` and n has children, else beside it, else beside the nearest
// ancestor below context; null past the last.
pugi::xml_node NextBelow(pugi::xml_node n, pugi::xml_node context, bool below) {
  if (below && n.first_child()) return n.first_child();
  while (n && !n.next_sibling()) {
    n = n.parent();
    if (n == context) return pugi::xml_node();
  }
  return n ? n.next_sibling() : n;
}

Ref FromXPath(const pugi::xpath_node& x) { return x.attribute() ? Ref(x.parent(), x.attribute()) : Ref(x.node()); }

// Whether the NUL-terminated text is name exactly (a name holds no NUL, so
// a shorter text stops the loop at its end).
bool SameName(const char* text, std::string_view name) {
  for (char c : name)
    if (*text++ != c) return false;
  return *text == 0;
}

// Collects the elements called names[i] below the node walked (not the node
// itself) into outs[i], in document order; with single, the first only (of
// one name). `skip` (the attribute holder) is never taken.
class NamedElements : public pugi::xml_tree_walker {
 public:
  NamedElements(const std::string_view* names, size_t count, bool single, pugi::xml_node skip, std::vector<Ref>* outs)
      : names_(names), count_(count), single_(single), skip_(skip), outs_(outs) {}
  bool for_each(pugi::xml_node& n) override {
    if (n.type() != pugi::node_element) return true;
    const char* name = n.name();
    bool taken = false;
    for (size_t i = 0; i < count_; ++i) {
      if (!SameName(name, names_[i]) || n == skip_) continue;
      outs_[i].push_back(Ref(n));
      taken = true;
    }
    return !(taken && single_);
  }

 private:
  const std::string_view* names_;
  size_t count_;
  bool single_;
  pugi::xml_node skip_;
  std::vector<Ref>* outs_;
};

}  // namespace

bool IsPlainChildName(std::string_view e) {
  if (e.empty() || !(PlainNameCharacter(static_cast<unsigned char>(e[0])) & 1)) return false;
  for (char c : e)
    if (!(PlainNameCharacter(static_cast<unsigned char>(c)) & 2)) return false;
  return true;
}

bool Core::ParseSelectionNamespaces(std::string_view text, std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  std::vector<std::pair<std::string, std::string>> attributes;
  if (!ParseAttributeList(text, &attributes)) return false;
  for (auto& [name, value] : attributes) {
    if (name == "xmlns") {
      // A default namespace does not apply to XPath names; accepted and unused.
    } else if (name.size() > 6 && name.compare(0, 6, "xmlns:") == 0) {
      const std::string_view prefix = std::string_view(name).substr(6);
      for (char c : prefix)
        if (!IsNamePart(c)) return false;
      if (!IsNameStart(prefix[0])) return false;
      out->emplace_back(std::string(prefix), std::move(value));
    } else {
      return false;
    }
  }
  return true;
}

bool Core::Select(const Ref& r, std::string_view expr, bool single, std::vector<Ref>* nodes, std::string* error) const {
  nodes->clear();
  // The commonest queries, child elements by name ("name") and descendant
  // elements by name (".//name"), are answered by walking the tree in
  // document order, which gives what the engine would without compiling the
  // expression. An attribute has no children; what lies below a node stays
  // in its tree.
  // So is "//name" from a node of the document's tree: the elements so
  // called below the document node. The descendants are found by pugixml's
  // own walk.
  const bool descendants = expr.size() > 3 && expr.substr(0, 3) == ".//" && IsPlainChildName(expr.substr(3));
  const bool everywhere = !descendants && expr.size() > 2 && expr.substr(0, 2) == "//" &&
                          IsPlainChildName(expr.substr(2)) && InDocument(r.node);
  if (descendants || everywhere) {
    if (r.IsAttribute() && descendants) return true;
    pugi::xml_node context = everywhere ? pugi::xml_node(doc_) : r.node;
    const std::string_view name = expr.substr(descendants ? 3 : 2);
    NamedElements walk(&name, 1, single, attributeHolder_, nodes);
    context.traverse(walk);
    return true;
  }
  if (IsPlainChildName(expr)) {
    if (r.IsAttribute()) return true;
    for (pugi::xml_node n = r.node.first_child(); n; n = n.next_sibling()) {
      if (n.type() == pugi::node_element && SameName(n.name(), expr) && n != attributeHolder_) {
        nodes->push_back(Ref(n));
        if (single) break;
      }
    }
    return true;
  }
  std::string query;
  if (!RewriteNames(expr, selectionNamespaces, &query, error)) return false;
  // Results stay inside the context's own tree: the document, or for a
  // detached node its detached subtree.
  auto topOf = [&](pugi::xml_node x) {
    if (InDocument(x)) return pugi::xml_node(doc_);
    while (x.parent() && x.parent() != *scratch_) x = x.parent();
    return x;
  };
  const pugi::xml_node top = topOf(r.node);
  try {
    pugi::xpath_query q(query.c_str());
    if (q.return_type() != pugi::xpath_type_node_set) {
      *error = "Expression does not return a DOM node.";
      return false;
    }
    const pugi::xpath_node context = r.IsAttribute() ? pugi::xpath_node(r.attr, r.node) : pugi::xpath_node(r.node);
    pugi::xpath_node_set set = q.evaluate_node_set(context);
    set.sort();
    for (const pugi::xpath_node& x : set) {
      const Ref found = FromXPath(x);
      if (topOf(found.node) != top || found.node == attributeHolder_) continue;
      nodes->push_back(found);
      if (single) break;
    }
    return true;
  } catch (const pugi::xpath_exception& e) {
    // A query the engine refuses is the caller's error, reported with its text.
    *error = e.what();
    return false;
  }
}

void Core::ElementsEverywhere(const std::string_view* names, size_t count, std::vector<Ref>* lists) const {
  for (size_t i = 0; i < count; ++i) lists[i].clear();
  NamedElements walk(names, count, false, pugi::xml_node(), lists);
  pugi::xml_node(doc_).traverse(walk);
}

Core::ChildNameIndex::ChildNameIndex(const std::string_view* names, const bool* anyDepth, size_t count) {
  for (size_t i = 0; i < count && i < kMaxNames; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    byFirst[static_cast<unsigned char>(names[i][0]) & 31] |= bit;
    if (anyDepth && anyDepth[i]) deep |= bit;
    all |= bit;
  }
}

void Core::FirstChildrenNamed(const Ref& r, const std::string_view* names, const bool* anyDepth, size_t count,
                              pugi::xml_node_struct** found) const {
  // Up to 64 names (the usual case) are tracked as bits; more are answered
  // 64 at a time, each name on its own all the same.
  constexpr size_t kBits = ChildNameIndex::kMaxNames;
  for (size_t from = 0; from < count; from += kBits) {
    const size_t part = std::min(kBits, count - from);
    const ChildNameIndex index(names + from, anyDepth ? anyDepth + from : nullptr, part);
    FirstChildrenNamed(r, names + from, index, part, found + from, nullptr);
  }
}

void Core::FirstChildrenNamed(const Ref& r, const std::string_view* names, const ChildNameIndex& index, size_t count,
                              pugi::xml_node_struct** found, pugi::xml_node_struct** texts) const {
  for (size_t i = 0; i < count; ++i) found[i] = nullptr;
  if (texts)
    for (size_t i = 0; i < count; ++i) texts[i] = nullptr;
  if (r.IsAttribute() || count == 0) return;
  // For each element, only the unanswered names that start with its name's
  // first character (folded to 5 bits) are compared.
  const uint64_t deepNames = index.deep;
  uint64_t pending = index.all;
  // The attribute holder is a child only of the scratch document's node.
  const pugi::xml_node_struct* holder = scratch_ && r.node == *scratch_ ? attributeHolder_.internal_object() : nullptr;
  // Answers the names the element n answers among those in `open`; the
  // names it answered.
  const auto take = [&](pugi::xml_node n, uint64_t open) {
    const char* name = n.name();
    uint64_t answered = 0;
    for (uint64_t candidates = index.byFirst[static_cast<unsigned char>(name[0]) & 31] & open; candidates != 0;
         candidates &= candidates - 1) {
      const int i = std::countr_zero(candidates);
      if (!SameName(name, names[i])) continue;
      found[i] = n.internal_object();
      answered |= uint64_t{1} << i;
    }
    pending &= ~answered;
    return answered;
  };
  // Node tests by type(), which is node_null past the last node: one call
  // of pugixml's instead of two.
  for (pugi::xml_node n = r.node.first_child(); pending != 0; n = n.next_sibling()) {
    const pugi::xml_node_type type = n.type();
    if (type == pugi::node_null) break;
    if (type != pugi::node_element || (holder && n.internal_object() == holder)) continue;
    const uint64_t answered = take(n, pending);
    if ((pending & deepNames) == 0) continue;
    // Below n in document order, before n's next sibling; a lone text (a
    // field's value) holds nothing to look at, and is the text of the names
    // n answered.
    pugi::xml_node d = n.first_child();
    const pugi::xml_node_type first = d.type();
    if (first == pugi::node_null) continue;
    if (first == pugi::node_pcdata && !d.next_sibling()) {
      if (texts)
        for (uint64_t bits = answered; bits != 0; bits &= bits - 1) texts[std::countr_zero(bits)] = d.internal_object();
      continue;
    }
    for (; d && (pending & deepNames) != 0; d = NextBelow(d, n, true))
      if (d.type() == pugi::node_element) take(d, pending & deepNames);
  }
}

}  // namespace platform::xml
