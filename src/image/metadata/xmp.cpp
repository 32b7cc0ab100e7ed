/*
 * Walks an XML document in one forward pass, handing elements and text to a handler, and
 * separately expands the references in a single value. The reader moves one cursor and keeps two
 * stacks: the qualified names still open and the namespace scopes. A start tag pushes its scope
 * before its names are resolved; its end tag, or the self-closing form, pops it. A false from a
 * step or from the handler ends the walk at once, so a handler may have received events from a
 * document that later proves malformed.
 */
#include "image/metadata/xmp.h"

#include <cstdint>
#include <map>

#include "core/text/utf8.h"

namespace tz::image::xml {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// A name is defined by what ends it. The colon is not in the list, so name() returns a qualified
// name whole and resolve() splits it.
bool is_name_char(char c) {
  return !is_space(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\'' &&
         c != '\0';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

struct Reader {
  std::string_view d;
  size_t i = 0;
  Handler& h;
  std::vector<std::string> open;  // qualified names
  // walk() gives no initialiser for this member, so the default holds: the xml prefix is bound at
  // the bottom of the stack, beneath the scopes that elements push and pop.
  std::vector<std::map<std::string, std::string>> scopes{
      {{"xml", "http://www.w3.org/XML/1998/namespace"}}};

  bool starts(std::string_view s) const { return d.substr(i).starts_with(s); }
  void skip_space() {
    while (i < d.size() && is_space(d[i])) ++i;
  }
  std::string_view name() {
    size_t s = i;
    while (i < d.size() && is_name_char(d[i])) ++i;
    return d.substr(s, i - s);
  }
  // Searches the scopes from the innermost outwards, so an inner declaration hides an outer one.
  // The default namespace applies to elements alone: with xmlns="u", element x gets "u" and
  // attribute x gets an empty namespace.
  bool resolve(std::string_view qname, bool attribute, Name& out) {
    auto colon = qname.find(':');
    std::string prefix = colon == std::string_view::npos ? "" : std::string(qname.substr(0, colon));
    out.local = std::string(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
    if (out.local.empty()) return false;
    if (prefix.empty() && attribute) {
      out.ns.clear();
      return true;
    }
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      auto f = it->find(prefix);
      if (f != it->end()) {
        out.ns = f->second;
        return true;
      }
    }
    if (prefix.empty()) {
      out.ns.clear();
      return true;
    }
    return false;  // unbound prefix
  }

  bool element() {
    ++i;  // '<'
    std::string_view qname = name();
    if (qname.empty()) return false;
    struct Raw {
      std::string_view qname;
      std::string value;
      bool ref;
    };
    std::vector<Raw> raw;
    std::map<std::string, std::string> scope;
    bool self_closing = false;
    for (;;) {
      // Remembers the cursor so that a missing space shows: in a="1"b="2" nothing is skipped
      // before b, and the tag is refused.
      size_t before = i;
      skip_space();
      if (i >= d.size()) return false;
      if (d[i] == '>') {
        ++i;
        break;
      }
      if (starts("/>")) {
        i += 2;
        self_closing = true;
        break;
      }
      if (i == before) return false;  // attributes must be separated by white space
      std::string_view an = name();
      if (an.empty()) return false;
      skip_space();
      if (i >= d.size() || d[i] != '=') return false;
      ++i;
      skip_space();
      if (i >= d.size() || (d[i] != '"' && d[i] != '\'')) return false;
      char q = d[i++];
      size_t end = d.find(q, i);
      if (end == std::string_view::npos) return false;
      std::string_view v = d.substr(i, end - i);
      i = end + 1;
      if (v.find('<') != std::string_view::npos) return false;
      std::string norm(v);
      for (auto& c : norm)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
      bool ref = v.find('&') != std::string_view::npos;
      for (const auto& r : raw)
        if (r.qname == an) return false;  // duplicate attribute
      if (an == "xmlns") {
        scope[""] = norm;
      } else if (an.starts_with("xmlns:")) {
        scope[std::string(an.substr(6))] = norm;
      } else {
        raw.push_back({an, std::string(trim(norm)), ref});
      }
    }
    // Pushed before the names are resolved, because a declaration covers its own element and
    // attributes, even those written before it in the tag. That is why the attributes wait in
    // `raw` until the tag has been read.
    scopes.push_back(std::move(scope));
    Name el;
    if (!resolve(qname, false, el)) return false;
    std::vector<Attribute> attrs;
    for (auto& r : raw) {
      Attribute a;
      if (!resolve(r.qname, true, a.name)) return false;
      a.value = std::move(r.value);
      a.has_reference = r.ref;
      attrs.push_back(std::move(a));
    }
    if (!h.start(el, attrs)) return false;
    if (self_closing) {
      scopes.pop_back();
      return h.end();
    }
    open.emplace_back(qname);
    return true;
  }

  // An end tag must repeat the start tag's qualified name exactly; another prefix for the same
  // namespace does not match.
  bool end_tag() {
    i += 2;
    std::string_view qname = name();
    skip_space();
    if (i >= d.size() || d[i] != '>') return false;
    ++i;
    if (open.empty() || open.back() != qname) return false;
    open.pop_back();
    scopes.pop_back();
    return h.end();
  }

  bool run() {
    while (i < d.size()) {
      if (d[i] != '<') {
        size_t end = d.find('<', i);
        if (end == std::string_view::npos) end = d.size();
        std::string_view t = d.substr(i, end - i);
        i = end;
        if (!h.text(t, t.find('&') != std::string_view::npos, false)) return false;
        continue;
      }
      // The longer openings are tested first: a comment and a CDATA section also start with "<!",
      // which is refused below.
      if (starts("<!--")) {
        size_t end = d.find("-->", i + 4);
        if (end == std::string_view::npos) return false;
        i = end + 3;
      } else if (starts("<![CDATA[")) {
        size_t end = d.find("]]>", i + 9);
        if (end == std::string_view::npos) return false;
        if (!h.text(d.substr(i + 9, end - i - 9), false, true)) return false;
        i = end + 3;
      } else if (starts("<!")) {
        return false;  // document type declarations are refused
      } else if (starts("<?")) {
        size_t end = d.find("?>", i + 2);
        if (end == std::string_view::npos) return false;
        i = end + 2;
      } else if (starts("</")) {
        if (!end_tag()) return false;
      } else if (!element()) {
        return false;
      }
    }
    return open.empty();
  }
};

}  // namespace

std::optional<std::string> resolve_references(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Expanded text is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    i = semi + 1;
    if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "amp")
      out += '&';
    else if (ref == "quot")
      out += '"';
    else if (ref == "apos")
      out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      // Eight digits keep cp within 32 bits: the largest values are 0xFFFFFFFF and 99999999.
      // Leading zeros count towards the eight.
      if (digits.empty() || digits.size() > 8) return std::nullopt;
      uint32_t cp = 0;
      for (char c : digits) {
        uint32_t d;
        if (c >= '0' && c <= '9')
          d = static_cast<uint32_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
          d = static_cast<uint32_t>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
          d = static_cast<uint32_t>(c - 'A' + 10);
        else
          return std::nullopt;
        cp = cp * (hex ? 16 : 10) + d;
      }
      if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
      utf8::append(out, static_cast<char32_t>(cp));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool walk(std::string_view document, Handler& handler) {
  Reader r{document, 0, handler, {}};
  return r.run();
}

}  // namespace tz::image::xml
