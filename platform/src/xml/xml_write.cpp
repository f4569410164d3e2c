// Text of nodes and their XML serialisation.
#include <new>

#include "xml/xml_core.h"

namespace platform::xml {

namespace {

// Escaping '>' keeps "]]>" out of character data, where XML forbids it. A carriage return becomes
// a reference because a parser would turn a literal one into a line feed. Bytes of multi-byte
// UTF-8 characters never equal these ASCII cases and pass unchanged.
void AppendEscapedText(std::string* out, const char* s) {
  for (; *s; ++s) {
    switch (*s) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '\r':
        *out += "&#13;";
        break;
      default:
        out->push_back(*s);
    }
  }
}

// Attribute values keep tabs and line breaks through a reload as references.
void AppendEscapedAttribute(std::string* out, const char* s) {
  for (; *s; ++s) {
    switch (*s) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      // AppendAttribute encloses values in double quotes, so only this quote needs escaping; an
      // apostrophe can stay.
      case '"':
        *out += "&quot;";
        break;
      case '\t':
        *out += "&#9;";
        break;
      case '\n':
        *out += "&#10;";
        break;
      case '\r':
        *out += "&#13;";
        break;
      default:
        out->push_back(*s);
    }
  }
}

void AppendAttribute(std::string* out, pugi::xml_attribute a) {
  *out += a.name();
  *out += "=\"";
  AppendEscapedAttribute(out, a.value());
  out->push_back('"');
}

// Writes the start of n (everything for nodes without children).
void Open(std::string* out, pugi::xml_node n) {
  switch (n.type()) {
    case pugi::node_element:
      out->push_back('<');
      *out += n.name();
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        out->push_back(' ');
        AppendAttribute(out, a);
      }
      *out += n.first_child() ? ">" : "/>";
      break;
    case pugi::node_pcdata:
      AppendEscapedText(out, n.value());
      break;
    case pugi::node_cdata: {
      // "]]>" cannot stay inside one section: split it over two.
      const std::string_view v = n.value();
      *out += "<![CDATA[";
      // Each cut falls after the two brackets, so the '>' opens the next section. For "a]]>b", at
      // is 1, the first section gets "a]]", from becomes 3 and the last section gets ">b". A
      // parser joins them to the same text.
      size_t from = 0;
      for (size_t at = v.find("]]>"); at != std::string_view::npos; at = v.find("]]>", from)) {
        *out += v.substr(from, at + 2 - from);
        *out += "]]><![CDATA[";
        from = at + 2;
      }
      *out += v.substr(from);
      *out += "]]>";
      break;
    }
    case pugi::node_comment:
      *out += "<!--";
      *out += n.value();
      *out += "-->";
      break;
    case pugi::node_pi:
      *out += "<?";
      *out += n.name();
      // The separating space is written only before actual content, so an instruction without any
      // comes out as its bare target.
      if (*n.value()) {
        out->push_back(' ');
        *out += n.value();
      }
      *out += "?>";
      break;
    case pugi::node_declaration:
      *out += "<?xml";
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        out->push_back(' ');
        AppendAttribute(out, a);
      }
      *out += "?>";
      break;
    default:
      break;
  }
}

void Close(std::string* out, pugi::xml_node n) {
  // This must stay the same test that Open uses to choose between ">" and "/>"; otherwise an
  // element would get two ends or none.
  if (n.type() == pugi::node_element && n.first_child()) {
    *out += "</";
    *out += n.name();
    out->push_back('>');
  }
}

// Serialises the subtree of n without recursion.
void WriteSubtree(std::string* out, pugi::xml_node n) {
  // Depth costs no stack, since parent links lead back up. For <a><b/>x</a> the loop opens a, b
  // and x, finds no sibling after x, climbs to a and closes it. Reaching n ends the walk, so
  // siblings of n are not written.
  pugi::xml_node cur = n;
  for (;;) {
    Open(out, cur);
    if (cur.type() == pugi::node_element && cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur != n && !cur.next_sibling()) {
      cur = cur.parent();
      Close(out, cur);
    }
    if (cur == n) break;
    cur = cur.next_sibling();
  }
}

}  // namespace

void Core::AppendText(pugi::xml_node n, std::string* out) const {
  pugi::xml_node cur = n.first_child();
  while (cur) {
    // The values are appended as stored, without escaping, in document order. Comments and
    // processing instructions add nothing, and *out keeps what it held before.
    if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) *out += cur.value();
    if (cur.type() == pugi::node_element && cur.first_child()) {
      cur = cur.first_child();
      continue;
    }
    while (cur != n && !cur.next_sibling()) cur = cur.parent();
    if (cur == n) break;
    cur = cur.next_sibling();
  }
}

std::string Core::Text(const Ref& r) const {
  std::string text;
  if (r.IsAttribute()) return r.attr.value();
  switch (r.node.type()) {
    case pugi::node_element:
    case pugi::node_document: {
      AppendText(r.node, &text);
      // Trimming comes after the pieces are joined, so only the outer ends lose white space: " x "
      // followed by " y" gives "x  y", with both inner spaces kept. Attribute values have returned
      // above, untrimmed.
      if (!preserveWhiteSpace) {
        size_t b = 0, e = text.size();
        while (b < e && IsXmlSpace(text[b])) ++b;
        while (e > b && IsXmlSpace(text[e - 1])) --e;
        text = text.substr(b, e - b);
      }
      return text;
    }
    default:
      NodeValue(r, &text);
      return text;
  }
}

bool Core::TextInPlace(pugi::xml_node element, std::string_view* text) const {
  // Node tests by type(), node_null for no node: one call of pugixml's each.
  const pugi::xml_node child = element.first_child();
  const pugi::xml_node_type type = child.type();
  // An element without children has an empty text, which counts as success.
  if (type == pugi::node_null) {
    *text = std::string_view();
    return true;
  }
  // Only a single text or CDATA child will do; several pieces would have to be joined, as Text
  // does. On false *text is left untouched. Unlike Text, this function does not look at
  // preserveWhiteSpace.
  if ((type != pugi::node_pcdata && type != pugi::node_cdata) || child.next_sibling().type() != pugi::node_null)
    return false;
  *text = InPlaceValue(child.value());
  return true;
}

bool Core::SetText(const Ref& r, std::string_view text) {
  if (!r.IsAttribute() && r.node.type() == pugi::node_document) return false;
  if (!r.IsAttribute() && r.node.type() == pugi::node_element) {
    // The old content goes first, child elements included, so an empty text simply leaves the
    // element empty.
    RemoveChildren(r.node);
    if (!text.empty()) {
      // r is const and append_child is not, so a copy of the handle is used; it refers to the same
      // node.
      pugi::xml_node element = r.node;
      pugi::xml_node t = element.append_child(pugi::node_pcdata);
      if (!t || !t.set_value(std::string(text).c_str())) throw std::bad_alloc();
    }
    return true;
  }
  return SetNodeValue(r, text);
}

std::string Core::Xml(const Ref& r) const {
  std::string out;
  if (r.IsAttribute()) {
    AppendAttribute(&out, r.attr);
    return out;
  }
  // The document node needs its own loop, because Open writes nothing for it and WriteSubtree
  // descends only into elements. Each top-level node is followed by CR LF, the last one too,
  // whereas the text of a single node ends without a line break.
  if (r.node.type() == pugi::node_document) {
    for (pugi::xml_node c = r.node.first_child(); c; c = c.next_sibling()) {
      WriteSubtree(&out, c);
      out += "\r\n";
    }
    return out;
  }
  WriteSubtree(&out, r.node);
  return out;
}

}  // namespace platform::xml
