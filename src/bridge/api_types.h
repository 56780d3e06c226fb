// The page's types: how each value that crosses the bridge looks in JSON (a command's arguments
// and answer, an event's payload), described once in C++. A description gives both the
// TypeScript declarations the page is compiled against (api_declarations.h) and the check that a
// real value matches them (check_json).
//
// Plain values are described here: std::string is a string, double a number, uint32_t and
// uint64_t whole numbers, bool a boolean, Null (std::monostate) null, std::vector<T> an array of
// T, std::optional<T> T or null; nlohmann::ordered_json any JSON value ("unknown" to the page:
// only stand-ins in tests answer so, the program's own commands never). A record, a JSON object the
// shell writes, is described beside the code that writes it, by a specialisation of Record<T> that
// names its members in the order they are written; its to_json is write_record, so what is written
// and what is declared cannot part. A type without a description does not compile where a command
// or an event needs it.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace mervo::api {

enum class Kind {
  null,
  boolean,
  number,
  whole_number,
  string,
  bytes,
  array,
  nullable,
  record,
  any
};

struct Type;

struct Member {
  std::string_view key{};
  const Type* type = nullptr;
  std::string_view doc{};
};

struct Type {
  Kind kind = Kind::null;
  const Type* item = nullptr;     // array: the elements' type; nullable: the type when not null
  std::string_view name{};        // record: the declared interface's name
  std::string_view doc{};         // record: what it is, for the page's developers
  std::vector<Member> members{};  // record: in the order they are written
};

// One member of a record: its JSON key, the C++ member it is written from, and a line for the
// page's developers.
template <class C, class M>
struct MemberOf {
  using value_type = M;
  std::string_view key;
  M C::*field;
  std::string_view doc;
};

template <class C, class M>
constexpr MemberOf<C, M> member(std::string_view key, M C::*field, std::string_view doc) {
  return {key, field, doc};
}

// Specialised for each record type T, beside the code that writes it:
//   template <> struct api::Record<T> {
//     static constexpr std::string_view name = "T", doc = "...";
//     static constexpr auto members = std::tuple{api::member("id", &T::id, "..."), ...};
//   };
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  { Record<T>::doc } -> std::convertible_to<std::string_view>;
  Record<T>::members;
};

// Describe<T>::make() gives T's description; only the types below have one.
template <class T>
struct Describe;

template <class T>
concept Described = requires {
  { Describe<T>::make() } -> std::same_as<Type>;
};

// The description of T, made once.
template <Described T>
const Type& type_of() {
  static const Type type = Describe<T>::make();
  return type;
}

template <>
struct Describe<std::monostate> {
  static Type make() { return {.kind = Kind::null}; }
};
template <>
struct Describe<bool> {
  static Type make() { return {.kind = Kind::boolean}; }
};
template <>
struct Describe<double> {
  static Type make() { return {.kind = Kind::number}; }
};
template <>
struct Describe<uint32_t> {
  static Type make() { return {.kind = Kind::whole_number}; }
};
template <>
struct Describe<uint64_t> {
  static Type make() { return {.kind = Kind::whole_number}; }
};
template <>
struct Describe<std::string> {
  static Type make() { return {.kind = Kind::string}; }
};
template <>
struct Describe<nlohmann::ordered_json> {
  static Type make() { return {.kind = Kind::any}; }
};
template <Described T>
struct Describe<std::vector<T>> {
  static Type make() { return {.kind = Kind::array, .item = &type_of<T>()}; }
};
template <Described T>
struct Describe<std::optional<T>> {
  static Type make() { return {.kind = Kind::nullable, .item = &type_of<T>()}; }
};
template <IsRecord T>
struct Describe<T> {
  static Type make() {
    Type type{.kind = Kind::record, .name = Record<T>::name, .doc = Record<T>::doc};
    std::apply(
        [&](const auto&... m) {
          (type.members.push_back(
               {m.key, &type_of<typename std::remove_cvref_t<decltype(m)>::value_type>(), m.doc}),
           ...);
        },
        Record<T>::members);
    return type;
  }
};

// Writes a record as its description says: an object with its members in order.
template <IsRecord T>
void write_record(nlohmann::ordered_json& j, const T& value) {
  j = nlohmann::ordered_json::object();
  std::apply([&](const auto&... m) { ((j[std::string(m.key)] = value.*(m.field)), ...); },
             Record<T>::members);
}

// An event the shell sends the page: its name and the type of its payload.
template <Described Payload>
struct Event {
  std::string_view name;
  std::string_view doc;
};

// The type as the page's TypeScript declarations write it: "string", "number" (whole numbers
// too), "boolean", "null", "Bytes", "T[]", "(T | null)[]", "T | null", a record's name, "unknown".
std::string typescript_type(const Type& type);

// Whether `value` is of `type`: the exact JSON type (a whole number is an integer of 0 or more;
// a record an object with each of its members and no other). Otherwise the first place that is
// not, as "<place>: expected <TypeScript type>, got <JSON text>" (JSON texts cut to 60
// characters), "<place>: expected <TypeScript type>, got nothing" for a missing member, or
// "<place>: unexpected member "<key>"", where the place is `where` followed by ".key" and "[i]"
// steps (e.g. "answer[0].width").
Result<void> check_json(const Type& type, const nlohmann::json& value,
                        std::string_view where = "answer");

}  // namespace mervo::api
