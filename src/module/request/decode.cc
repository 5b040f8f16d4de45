/*
 * Turns JSON and XML bodies into one Node tree and converts Nodes into member values for the
 * templates in decode.h. JSON is read through the library's event (SAX) interface into
 * TreeBuilder, which keeps object keys in order with duplicates; XML is read with pugixml and
 * folded into the same tree by FromElement. The DecodeScalar overloads check a Node's kind against
 * the declared type and either write the value, leave it untouched for null or blank text, or
 * return a Failure carrying the member path. Both parsers stop at kMaxDepth levels of nesting.
 */
#include "module/request/decode.h"

#include <limits>

#include <pugixml.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace request {
namespace decode {
namespace {

constexpr char kPrefix[] = "cannot decode the answer";

absl::Status Failure(const std::string& path, const std::string& what) {
  // With an empty path the text reads "cannot decode the answer: ..."; otherwise "cannot decode
  // the answer at items[2].id: ...".
  if (path.empty()) return absl::InvalidArgumentError(absl::StrCat(kPrefix, ": ", what));
  return absl::InvalidArgumentError(absl::StrCat(kPrefix, " at ", path, ": ", what));
}

// Builds a Node tree from the JSON parser's events, keeping every key of an
// object in document order (duplicates included).
class TreeBuilder {
 public:
  using json = nlohmann::json;

  // Every callback returns true to go on; a false return stops the parse and makes sax_parse
  // report failure.
  bool null() { return Add(Node{}); }
  bool boolean(bool value) {
    Node node;
    node.kind = Node::Kind::kBool;
    node.boolean = value;
    return Add(std::move(node));
  }
  bool number_integer(json::number_integer_t value) {
    Node node;
    node.kind = Node::Kind::kInteger;
    node.integer = value;
    return Add(std::move(node));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node node;
    node.kind = Node::Kind::kUnsigned;
    node.unsigned_integer = value;
    return Add(std::move(node));
  }
  // The literal is kept so that error texts can quote the number and DecodeScalar can tell an
  // oversized integer from a fraction.
  bool number_float(json::number_float_t value, const json::string_t& literal) {
    Node node;
    node.kind = Node::Kind::kFloat;
    node.number = value;
    node.text = literal;
    return Add(std::move(node));
  }
  bool string(json::string_t& value) {
    Node node;
    node.kind = Node::Kind::kString;
    node.text = std::move(value);
    return Add(std::move(node));
  }
  bool binary(json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return Open(Node::Kind::kObject); }
  // The key waits here until its value arrives; Place then moves it into the member.
  bool key(json::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Node::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Returns where the node now lives, so Open can push it as the new innermost container; the
  // first top-level value becomes the root.
  Node* Place(Node node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node* parent = open_.back();
    if (parent->kind == Node::Kind::kArray) {
      parent->items.push_back(std::move(node));
      return &parent->items.back();
    }
    parent->members.push_back({std::move(key_), std::move(node)});
    return &parent->members.back().value;
  }
  bool Add(Node node) {
    Place(std::move(node));
    return true;
  }
  bool Open(Node::Kind kind) {
    // With 1000 containers already open, the 1001st nested one fails.
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      error_ = absl::StrCat("objects and lists nested deeper than ", kMaxDepth);
      return false;
    }
    Node node;
    node.kind = kind;
    // Pointers to open containers stay valid: a container only grows while
    // it is the innermost open one.
    open_.push_back(Place(std::move(node)));
    return true;
  }
  bool Close() {
    // The library delivers end events only for opened containers, so the stack is never empty
    // here.
    open_.pop_back();
    return true;
  }

  Node root_;
  std::vector<Node*> open_;
  std::string key_;
  std::string error_;
};

absl::StatusOr<Node> FromElement(const pugi::xml_node& element, int depth) {
  // The root is depth 0, so element 1001 levels down fails; the empty path leaves "at" out of the
  // message.
  if (depth > kMaxDepth) return Failure("", absl::StrCat("elements nested deeper than ", kMaxDepth));
  bool has_elements = false;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element) has_elements = true;
  }
  Node node;
  // A leaf element without attributes becomes text (empty when it has none); an element with child
  // elements or attributes becomes an object and any text of its own is dropped.
  if (!has_elements && element.attributes().empty()) {
    node.kind = Node::Kind::kText;
    node.text = element.text().get();
    return node;
  }
  node.kind = Node::Kind::kObject;
  // Attributes come first as text members, then child elements in document order, so a list
  // member's repeated elements stay in sequence.
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    Node value;
    value.kind = Node::Kind::kText;
    value.text = attribute.value();
    node.members.push_back({attribute.name(), std::move(value)});
  }
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    absl::StatusOr<Node> value = FromElement(child, depth + 1);
    if (!value.ok()) return value.status();
    node.members.push_back({child.name(), *std::move(value)});
  }
  return node;
}

std::string Describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "a boolean";
    case Node::Kind::kInteger:
    case Node::Kind::kUnsigned:
      return "an integer";
    case Node::Kind::kFloat:
      // The literal is quoted, so a fraction where an integer is declared reads "the number 1.5
      // where an integer is declared".
      return absl::StrCat("the number ", node.text);
    case Node::Kind::kString:
      return "a string";
    case Node::Kind::kText:
      return absl::StrCat("the text \"", node.text, "\"");
    case Node::Kind::kArray:
      return "a list";
    case Node::Kind::kObject:
      return "an object";
  }
  return "a value";
}

Any ToJson(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return nullptr;
    case Node::Kind::kBool:
      return node.boolean;
    case Node::Kind::kInteger:
      return node.integer;
    case Node::Kind::kUnsigned:
      return node.unsigned_integer;
    case Node::Kind::kFloat:
      return node.number;
    case Node::Kind::kString:
    case Node::Kind::kText:
      return node.text;
    case Node::Kind::kArray: {
      Any out = Any::array();
      for (const Node& item : node.items) out.push_back(ToJson(item));
      return out;
    }
    case Node::Kind::kObject: {
      Any out = Any::object();
      // A repeated key keeps its later value, as assignment overwrites the earlier one.
      for (const auto& [key, value] : node.members) out[key] = ToJson(value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace

absl::StatusOr<Node> ParseJson(std::string_view body) {
  TreeBuilder builder;
  const bool parsed =
      nlohmann::json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (!parsed) return Failure("", builder.error());
  return std::move(builder.root());
}

absl::StatusOr<Node> ParseXml(std::string_view body) {
  pugi::xml_document document;
  const pugi::xml_parse_result result = document.load_buffer(body.data(), body.size());
  // The offset is in bytes from the start of the body.
  if (!result) return Failure("", absl::StrCat("XML: ", result.description(), " at offset ", result.offset));
  const pugi::xml_node root = document.document_element();
  if (!root) return Failure("", "XML without an element");
  return FromElement(root, 0);
}

absl::Status Context::Mismatch(std::string_view want, const Node& got) const {
  // Produces, for example, "cannot decode the answer at id: a string where an integer is
  // declared".
  return Failure(path, absl::StrCat(Describe(got), " where ", std::string(want), " is declared"));
}

absl::Status DecodeScalar(const Node& node, int64_t& out, const Context& ctx) {
  switch (node.kind) {
    case Node::Kind::kNull:
      // Null leaves `out` as it is, so a new record keeps zero.
      return absl::OkStatus();
    case Node::Kind::kInteger:
      out = node.integer;
      return absl::OkStatus();
    case Node::Kind::kUnsigned:
      // The library reports non-negative integers as unsigned, so 9223372036854775808 (2^63)
      // arrives here and is refused.
      if (node.unsigned_integer > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Failure(ctx.path, absl::StrCat("the integer ", node.unsigned_integer,
                                              " is beyond the 64-bit range of an integer member"));
      }
      out = static_cast<int64_t>(node.unsigned_integer);
      return absl::OkStatus();
    case Node::Kind::kFloat:
      // An integer literal too large for 64 bits reaches the tree as a float, so a literal without
      // ".", "e" or "E" is reported as out of range; "1.0" or "1e3" is a mismatch.
      if (node.text.find_first_of(".eE") == std::string::npos) {
        return Failure(ctx.path,
                       absl::StrCat("the integer ", node.text, " is beyond the 64-bit range of an integer member"));
      }
      return ctx.Mismatch("an integer", node);
    case Node::Kind::kText: {
      // XML text is trimmed first; blank text leaves the member as it is, and " 42 " gives 42.
      const std::string text(absl::StripAsciiWhitespace(node.text));
      if (text.empty()) return absl::OkStatus();
      if (!absl::SimpleAtoi(text, &out)) return ctx.Mismatch("an integer", node);
      return absl::OkStatus();
    }
    default:
      // This includes a JSON string, so "5" in quotes fails for an integer member.
      return ctx.Mismatch("an integer", node);
  }
}

absl::Status DecodeScalar(const Node& node, double& out, const Context& ctx) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return absl::OkStatus();
    case Node::Kind::kInteger:
      out = static_cast<double>(node.integer);
      return absl::OkStatus();
    case Node::Kind::kUnsigned:
      out = static_cast<double>(node.unsigned_integer);
      return absl::OkStatus();
    case Node::Kind::kFloat:
      out = node.number;
      return absl::OkStatus();
    case Node::Kind::kText: {
      const std::string text(absl::StripAsciiWhitespace(node.text));
      if (text.empty()) return absl::OkStatus();
      // SimpleAtod accepts forms such as "1e3" and "-0.5"; anything else in the text is a
      // mismatch.
      if (!absl::SimpleAtod(text, &out)) return ctx.Mismatch("a number", node);
      return absl::OkStatus();
    }
    default:
      return ctx.Mismatch("a number", node);
  }
}

absl::Status DecodeScalar(const Node& node, bool& out, const Context& ctx) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return absl::OkStatus();
    case Node::Kind::kBool:
      out = node.boolean;
      return absl::OkStatus();
    case Node::Kind::kText: {
      const std::string text(absl::StripAsciiWhitespace(node.text));
      if (text.empty()) return absl::OkStatus();
      // Only these four spellings count, case-sensitively; "True" or "yes" fails.
      if (text == "true" || text == "1") {
        out = true;
      } else if (text == "false" || text == "0") {
        out = false;
      } else {
        return ctx.Mismatch("a boolean", node);
      }
      return absl::OkStatus();
    }
    default:
      return ctx.Mismatch("a boolean", node);
  }
}

absl::Status DecodeScalar(const Node& node, std::string& out, const Context& ctx) {
  switch (node.kind) {
    case Node::Kind::kNull:
      return absl::OkStatus();
    case Node::Kind::kString:
    case Node::Kind::kText:
      out = node.text;
      return absl::OkStatus();
    default:
      // Numbers and booleans are not turned into text; they fail here.
      return ctx.Mismatch("text", node);
  }
}

absl::Status DecodeScalar(const Node& node, Any& out, const Context&) {
  // Null leaves an existing value in place; anything else is rebuilt as a JSON value, XML text as
  // a string.
  if (node.kind != Node::Kind::kNull) out = ToJson(node);
  return absl::OkStatus();
}

bool KeyEquals(std::string_view a, std::string_view b, bool exact) {
  // Lengths are checked first; the loose match folds only ASCII letters, so "ID" equals "id".
  if (a.size() != b.size()) return false;
  if (exact) return a == b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) !=
        absl::ascii_tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Empty text counts as blank.
bool IsBlank(std::string_view text) {
  for (const char c : text) {
    if (!absl::ascii_isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace decode

bool NamesXml(std::string_view content_type) {
  const std::string lower = absl::AsciiStrToLower(std::string(content_type));
  // Case-insensitive: "application/xml" and "text/XML" name XML, while a type also containing
  // "json" goes to the JSON path.
  return lower.find("xml") != std::string::npos && lower.find("json") == std::string::npos;
}

}  // namespace request
