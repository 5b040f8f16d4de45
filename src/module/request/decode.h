// The one decoder of web-API answers.
//
// An answer record is a plain struct that lists its members once, each with
// its JSON key, in a static `Fields()` (see `REQUEST_FIELDS`). `DecodeAnswer`
// fills any such record from a JSON or XML body by the same rules:
// - keys match members without regard to letter case (an exact match is
//   preferred); unknown keys are ignored;
// - a missing key or null leaves the member as it is, zero in a new record
//   (empty, for a std::optional);
// - when an object holds a key more than once, the later value wins;
// - a value of another JSON type than the member's declared type fails the
//   whole decoding, at any depth: text or a fraction where an integer is
//   declared, an integer beyond the 64-bit range, a number where text is
//   declared, and so on.
// Member types: int64_t (integer), double (number), bool, std::string (text),
// `Any` (any JSON value), std::vector of a member type (list), records
// (objects), and std::optional of any of these: empty until the answer gives
// a value, which is then decoded as strictly as the type itself (for a
// member that means nothing unless it is given).
//
// In an XML body the document element stands for the record; child elements
// and attributes are its members, an element's text is read as the member's
// declared type, and a list member takes one entry from each element of its
// name. An element of blank text leaves an integer, number, boolean or
// record as it is, as null does (so a std::optional of one stays empty); a
// text member reads it as empty text.
#ifndef MODULE_REQUEST_DECODE_H_
#define MODULE_REQUEST_DECODE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace request {

// A member that accepts any JSON value.
using Any = nlohmann::json;

// One member of a record's field list: its JSON key and the member.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr Field<T, M> Key(std::string_view key, M T::*member) {
  return {key, member};
}

// Declares the field list of the record `Type`:
//   REQUEST_FIELDS(Rank, REQUEST_FIELD(mid), REQUEST_KEY("6604", exp_6604))
#define REQUEST_FIELDS(Type, ...)        \
  static constexpr auto Fields() {       \
    using Self [[maybe_unused]] = Type;  \
    return std::make_tuple(__VA_ARGS__); \
  }
// A member whose name is its JSON key.
#define REQUEST_FIELD(member) ::request::Key(#member, &Self::member)
// A member whose JSON key is not a C++ name.
#define REQUEST_KEY(key, member) ::request::Key(key, &Self::member)

namespace decode {

// A parsed body: JSON values as they stand, XML element text as kText.
struct Node {
  struct Member;
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kText, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double number = 0;
  std::string text;  // kString and kText; the literal of a kFloat
  std::vector<Node> items;
  std::vector<Member> members;  // in document order
};

// One member of an object: its key and its value. A struct of its own rather
// than a std::pair, which could not hold the Node it is part of.
struct Node::Member {
  std::string key;
  Node value;
};

// Objects and lists nested deeper than this fail the parse.
inline constexpr int kMaxDepth = 1000;

absl::StatusOr<Node> ParseJson(std::string_view body);
absl::StatusOr<Node> ParseXml(std::string_view body);

// Where the decoder is, for error texts, and what kind of body it reads.
struct Context {
  bool xml = false;
  std::string path;

  // The failure for `got` where `want` is declared.
  absl::Status Mismatch(std::string_view want, const Node& got) const;
};

absl::Status DecodeScalar(const Node& node, int64_t& out, const Context& ctx);
absl::Status DecodeScalar(const Node& node, double& out, const Context& ctx);
absl::Status DecodeScalar(const Node& node, bool& out, const Context& ctx);
absl::Status DecodeScalar(const Node& node, std::string& out, const Context& ctx);
absl::Status DecodeScalar(const Node& node, Any& out, const Context& ctx);

bool KeyEquals(std::string_view a, std::string_view b, bool exact);
bool IsBlank(std::string_view text);

template <class T>
concept Record = requires { T::Fields(); };

template <class T>
struct IsList : std::false_type {};
template <class E>
struct IsList<std::vector<E>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};

// The member types that an XML element of blank text leaves as they are.
template <class M>
inline constexpr bool kBlankIsNothing =
    std::is_same_v<M, int64_t> || std::is_same_v<M, double> || std::is_same_v<M, bool> || Record<M>;

template <class M>
absl::Status DecodeValue(const Node& node, M& out, Context& ctx);

template <Record T>
absl::Status DecodeRecord(const Node& node, T& out, Context& ctx) {
  if (node.kind == Node::Kind::kNull) return absl::OkStatus();
  if (node.kind == Node::Kind::kText && ctx.xml && IsBlank(node.text)) return absl::OkStatus();
  if (node.kind != Node::Kind::kObject) return ctx.Mismatch("an object", node);
  static constexpr auto fields = T::Fields();
  for (const auto& [key, child] : node.members) {
    absl::Status status;
    auto try_field = [&](const auto& field, bool exact) {
      if (!KeyEquals(field.key, key, exact)) return false;
      const size_t mark = ctx.path.size();
      if (!ctx.path.empty()) ctx.path += '.';
      ctx.path += field.key;
      status = DecodeValue(child, out.*(field.member), ctx);
      ctx.path.resize(mark);
      return true;
    };
    const bool found = std::apply([&](const auto&... f) { return (try_field(f, true) || ...); }, fields);
    if (!found) std::apply([&](const auto&... f) { return (try_field(f, false) || ...); }, fields);
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

template <class E>
absl::Status DecodeList(const Node& node, std::vector<E>& out, Context& ctx) {
  if (node.kind == Node::Kind::kNull) return absl::OkStatus();
  if (ctx.xml) {
    // Each element of the list's name is one entry.
    E entry{};
    const size_t mark = ctx.path.size();
    ctx.path += "[" + std::to_string(out.size()) + "]";
    absl::Status status = DecodeValue(node, entry, ctx);
    ctx.path.resize(mark);
    if (!status.ok()) return status;
    out.push_back(std::move(entry));
    return absl::OkStatus();
  }
  if (node.kind != Node::Kind::kArray) return ctx.Mismatch("a list", node);
  std::vector<E> entries(node.items.size());
  for (size_t i = 0; i < node.items.size(); ++i) {
    const size_t mark = ctx.path.size();
    ctx.path += "[" + std::to_string(i) + "]";
    absl::Status status = DecodeValue(node.items[i], entries[i], ctx);
    ctx.path.resize(mark);
    if (!status.ok()) return status;
  }
  out = std::move(entries);
  return absl::OkStatus();
}

template <class M>
absl::Status DecodeOptional(const Node& node, std::optional<M>& out, Context& ctx) {
  if (node.kind == Node::Kind::kNull) return absl::OkStatus();
  if constexpr (kBlankIsNothing<M>) {
    if (ctx.xml && node.kind == Node::Kind::kText && IsBlank(node.text)) return absl::OkStatus();
  }
  if (!out.has_value()) out.emplace();
  return DecodeValue(node, *out, ctx);
}

template <class M>
absl::Status DecodeValue(const Node& node, M& out, Context& ctx) {
  if constexpr (IsOptional<M>::value) {
    return DecodeOptional(node, out, ctx);
  } else if constexpr (Record<M>) {
    return DecodeRecord(node, out, ctx);
  } else if constexpr (IsList<M>::value) {
    return DecodeList(node, out, ctx);
  } else {
    return DecodeScalar(node, out, ctx);
  }
}

}  // namespace decode

// Fills `out` from a JSON body. On failure `out` may be partly filled.
template <decode::Record T>
absl::Status DecodeJson(std::string_view body, T& out) {
  absl::StatusOr<decode::Node> root = decode::ParseJson(body);
  if (!root.ok()) return root.status();
  decode::Context ctx;
  return decode::DecodeValue(*root, out, ctx);
}

// Fills `out` from an XML body. On failure `out` may be partly filled.
template <decode::Record T>
absl::Status DecodeXml(std::string_view body, T& out) {
  absl::StatusOr<decode::Node> root = decode::ParseXml(body);
  if (!root.ok()) return root.status();
  decode::Context ctx;
  ctx.xml = true;
  return decode::DecodeValue(*root, out, ctx);
}

// True when a content type names XML and not JSON.
bool NamesXml(std::string_view content_type);

// Fills `out` from an answer body: as XML when `content_type` names XML and
// not JSON, else as JSON.
template <decode::Record T>
absl::Status DecodeAnswer(std::string_view content_type, std::string_view body, T& out) {
  return NamesXml(content_type) ? DecodeXml(body, out) : DecodeJson(body, out);
}

}  // namespace request

#endif  // MODULE_REQUEST_DECODE_H_
