/*
 * Turns a Type description into TypeScript text and checks JSON values against the same
 * description. Both jobs walk the description recursively through item and members. check_json
 * builds its error texts with typescript_type, so a mismatch is told in the words the page's
 * declarations use. It stops at the first mismatch and returns it with the path that leads there.
 */
#include "bridge/api_types.h"

#include <fmt/format.h>

#include <algorithm>

namespace mervo::api {

std::string typescript_type(const Type& type) {
  switch (type.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
    case Kind::whole_number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::bytes:
      return "Bytes";
    case Kind::array: {
      const std::string item = typescript_type(*type.item);
      // Without the parentheses an array of nullable strings would read string | null[], which
      // TypeScript takes as a string or an array of nulls.
      if (type.item->kind == Kind::nullable) return "(" + item + ")[]";
      return item + "[]";
    }
    case Kind::nullable:
      return typescript_type(*type.item) + " | null";
    case Kind::record:
      return std::string(type.name);
    case Kind::any:
      return "unknown";
  }
  return "unknown";
}

namespace {

std::string shown(const nlohmann::json& value) {
  // With the replace handler, invalid UTF-8 in the value does not make dump throw while an error
  // text is being built.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // 57 bytes and the three dots make 60, so a text of 61 bytes loses its last four.
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

bool is_whole_number(const nlohmann::json& value) {
  // A non-negative integer may be held as signed, for example when made from a C++ int, so that
  // case is decided by its value. 3.0 is held as a float and is refused.
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<nlohmann::json::number_integer_t>() >= 0);
}

bool is_byte(const nlohmann::json& value) {
  // The whole-number test must come first: get would turn 3.5 into 3 and throw on a string.
  return is_whole_number(value) && value.get<nlohmann::json::number_unsigned_t>() <= 255;
}

// Whether the value has the JSON type of `kind`; arrays and records are looked into by the caller.
bool has_kind(Kind kind, const nlohmann::json& value) {
  switch (kind) {
    case Kind::null:
      return value.is_null();
    case Kind::boolean:
      return value.is_boolean();
    case Kind::number:
      return value.is_number();
    case Kind::whole_number:
      return is_whole_number(value);
    case Kind::string:
      return value.is_string();
    case Kind::bytes:
      // The elements are tested here, so check_json needs no step of its own for bytes. An empty
      // array passes.
      return value.is_array() && std::all_of(value.begin(), value.end(), is_byte);
    case Kind::array:
      return value.is_array();
    case Kind::nullable:
    case Kind::any:
      return true;
    case Kind::record:
      return value.is_object();
  }
  return false;
}

}  // namespace

Result<void> check_json(const Type& type, const nlohmann::json& value, std::string_view where) {
  if (type.kind == Kind::nullable) {
    if (value.is_null()) return {};
    if (auto inner = check_json(*type.item, value, where); !inner) {
      // Said of the whole type when the value is not even of the inner type's JSON kind.
      if (!has_kind(type.item->kind, value))
        return std::unexpected(
            fmt::format("{}: expected {}, got {}", where, typescript_type(type), shown(value)));
      // The value has the right outer kind, so the mismatch lies deeper and the inner text keeps
      // its longer place: [1,"x"] against number[] | null gives answer[1]: expected number, got
      // "x".
      return inner;
    }
    return {};
  }
  if (!has_kind(type.kind, value))
    return std::unexpected(
        fmt::format("{}: expected {}, got {}", where, typescript_type(type), shown(value)));
  if (type.kind == Kind::array) {
    for (size_t i = 0; i < value.size(); ++i)
      if (auto item = check_json(*type.item, value[i], fmt::format("{}[{}]", where, i)); !item)
        return item;
  }
  if (type.kind == Kind::record) {
    for (const Member& m : type.members) {
      const std::string place = fmt::format("{}.{}", where, m.key);
      const auto found = value.find(std::string(m.key));
      // A nullable member must be present too: an explicit null passes, a key left out does not.
      if (found == value.end())
        return std::unexpected(
            fmt::format("{}: expected {}, got nothing", place, typescript_type(*m.type)));
      if (auto checked = check_json(*m.type, *found, place); !checked) return checked;
    }
    // Reached once the described members have passed, so a missing or wrong member is reported
    // ahead of an unexpected one.
    for (const auto& [key, _] : value.items()) {
      const bool known = std::any_of(type.members.begin(), type.members.end(),
                                     [&](const Member& m) { return m.key == key; });
      if (!known) return std::unexpected(fmt::format("{}: unexpected member \"{}\"", where, key));
    }
  }
  return {};
}

}  // namespace mervo::api
