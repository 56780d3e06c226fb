// Strict reading of incoming JSON documents (command arguments, ffprobe output, library files)
// on top of simdjson's On-Demand API. Keys are matched exactly, a repeated named key is an
// error, keys nobody asked for are skipped, and numbers keep their exact written form.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <expected>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include "base/error.h"

namespace mervo::json {

namespace od = simdjson::ondemand;

// Owns the padded copy of the text and the parser that iterates it. The parser comes from the
// process's spare parsers when one is there and goes back to them afterwards, so that its buffers
// (several bytes per byte of text) are not allocated and touched afresh for every document.
class Document {
 public:
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Copies `text` into a padded buffer and starts iterating it. Fails on text that is not valid
  // UTF-8 or whose structure is broken (the rest is found while reading).
  // Also refuses content after the root value.
  static std::expected<std::unique_ptr<Document>, Error> parse(std::string_view text);

  // The root value. Call once.
  std::expected<od::value, Error> root();

 private:
  Document() = default;
  simdjson::padded_string text_;
  std::unique_ptr<od::parser> parser_;
  od::document doc_;
};

std::string error_text(simdjson::error_code ec);

// Calls on_field(index, value) for every member whose key equals keys[index]. A key that occurs
// twice is an error ("duplicate field `key`"); members with other keys are skipped.
// The handler must consume the value before it returns.
template <size_t N, class F>
std::expected<void, Error> read_object(od::value value, const std::array<std::string_view, N>& keys,
                                       F&& on_field);

std::expected<std::string, Error> read_string(od::value& v);
std::expected<std::optional<std::string>, Error> read_optional_string(od::value& v);
// A JSON number written as a whole non-negative number: digits only, no sign, fraction or
// exponent, fitting in 64 bits.
std::expected<uint64_t, Error> read_whole_u64(od::value& v);
std::expected<std::optional<uint32_t>, Error> read_optional_u32(od::value& v);
std::expected<double, Error> read_f64(od::value& v);
std::expected<bool, Error> read_bool(od::value& v);
bool is_null(od::value& v);

// ---- implementation of the template ----
std::expected<od::object, Error> open_object(od::value& value);

template <size_t N, class F>
std::expected<void, Error> read_object(od::value value, const std::array<std::string_view, N>& keys,
                                       F&& on_field) {
  auto object = open_object(value);
  if (!object) return std::unexpected(object.error());
  bool seen[N > 0 ? N : 1] = {};
  for (auto field_result : *object) {
    od::field field;
    if (auto ec = std::move(field_result).get(field)) return std::unexpected(error_text(ec));
    std::string_view key;
    if (auto ec = field.unescaped_key().get(key)) return std::unexpected(error_text(ec));
    for (size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      if (seen[i]) return std::unexpected("duplicate field `" + std::string(keys[i]) + "`");
      seen[i] = true;
      od::value v = field.value();
      if (auto r = on_field(i, v); !r) return std::unexpected(r.error());
      break;
    }
  }
  return {};
}

}  // namespace mervo::json
