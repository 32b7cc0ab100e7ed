#pragma once
// A small, strict, namespace-aware XML reader for XMP packets. It resolves prefixes to namespace
// names, delivers self-closing elements as a start and an end, normalises and trims attribute
// values, and reports document type declarations and entity or character references instead of
// expanding them, so that callers with strict rules can refuse them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tz::image::xml {

struct Name {
  std::string ns;     // resolved namespace name; empty when none
  std::string local;  // the part after the prefix
};
struct Attribute {
  Name name;
  std::string value;           // normalised (tab, CR, LF become spaces) and trimmed
  bool has_reference = false;  // the raw value held "&"
};

struct Handler {
  virtual ~Handler() = default;
  // Return false to stop the walk (the reader then answers false too).
  virtual bool start(const Name& element, const std::vector<Attribute>& attributes) = 0;
  virtual bool end() = 0;
  // Text between tags (raw, untrimmed), with `reference` set when it held "&"; CDATA content
  // arrives as text with `cdata` set.
  virtual bool text(std::string_view text, bool reference, bool cdata) = 0;
};

// Walks the document. False on a syntax error, an unbound prefix, mismatched end tags, a
// document type declaration, or when the handler stopped. Comments, processing instructions and
// the XML declaration are skipped.
bool walk(std::string_view document, Handler& handler);

// An attribute value with its references expanded: the five predefined entities and character
// references (decimal or hexadecimal, a Unicode scalar value other than NUL). Any other
// reference, or an "&" without its ";", has no value.
std::optional<std::string> resolve_references(std::string_view value);

}  // namespace tz::image::xml
