#include "bridge/json_reader.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace mervo::json {

std::string error_text(simdjson::error_code ec) {
  return simdjson::error_message(ec);
}

namespace {

// A parser that has read a document keeps buffers sized for it. Up to kMaxSpareParsers spare
// parsers are kept for the next documents (a document read while every spare is taken gets a
// new parser), unless one grew for a text larger than kLargestSpareCapacity.
//
// They are kept for the whole process, not per thread: a thread_local with a destructor crashes
// at thread exit in programs built with MinGW-w64's GCC and winpthreads (the Windows build),
// and a pool thread or a std::thread that read a document ends that way.
constexpr size_t kLargestSpareCapacity = 16u << 20;
constexpr size_t kMaxSpareParsers = 16;

class SpareParsers {
 public:
  std::unique_ptr<od::parser> take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return nullptr;
    auto parser = std::move(spares_.back());
    spares_.pop_back();
    return parser;
  }
  void give_back(std::unique_ptr<od::parser> parser) {
    if (parser->capacity() > kLargestSpareCapacity) return;
    std::lock_guard lock(mutex_);
    if (spares_.size() < kMaxSpareParsers) spares_.push_back(std::move(parser));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<od::parser>> spares_;
};

// Never destroyed: a document may end after static destruction has begun.
SpareParsers& spare_parsers() {
  static SpareParsers* spares = new SpareParsers;
  return *spares;
}

// A number exactly as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0')
    ++i;
  else if (!digits())
    return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

std::string_view trim_token(std::string_view raw) {
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r'))
    raw.remove_suffix(1);
  return raw;
}

// Reads one value to its end, checking every scalar in it the way a reader of that value would:
// strings and keys with their escapes, literals spelled out, numbers by the JSON grammar (any
// size: a number nobody reads need not fit a machine type). Objects and arrays are walked.
template <class V>
simdjson::error_code validate(V& v);

template <class Container>
simdjson::error_code validate_members(Container& container) {
  for (auto element : container) {
    if constexpr (std::is_same_v<Container, od::object>) {
      od::field field;
      if (auto ec = std::move(element).get(field)) return ec;
      std::string_view key;
      if (auto ec = field.unescaped_key().get(key)) return ec;
      od::value member = field.value();
      if (auto ec = validate(member)) return ec;
    } else {
      od::value item;
      if (auto ec = std::move(element).get(item)) return ec;
      if (auto ec = validate(item)) return ec;
    }
  }
  return simdjson::SUCCESS;
}

template <class V>
simdjson::error_code validate(V& v) {
  od::json_type type;
  if (auto ec = v.type().get(type)) return ec;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      if (auto ec = v.get_object().get(object)) return ec;
      return validate_members(object);
    }
    case od::json_type::array: {
      od::array array;
      if (auto ec = v.get_array().get(array)) return ec;
      return validate_members(array);
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::number:
      // Left unconsumed: iteration moves past it.
      return is_json_number(trim_token(v.raw_json_token())) ? simdjson::SUCCESS
                                                            : simdjson::NUMBER_ERROR;
    case od::json_type::boolean: {
      bool b = false;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool null = false;
      if (auto ec = v.is_null().get(null)) return ec;
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

}  // namespace

Document::~Document() {
  doc_ = od::document();
  if (parser_) spare_parsers().give_back(std::move(parser_));
}

std::expected<std::unique_ptr<Document>, Error> Document::parse(std::string_view text) {
  std::unique_ptr<Document> d(new Document());
  d->parser_ = spare_parsers().take();
  if (!d->parser_) d->parser_ = std::make_unique<od::parser>();
  d->text_ = simdjson::padded_string(text);
  if (auto ec = d->parser_->iterate(d->text_).get(d->doc_)) return std::unexpected(error_text(ec));
  // One pass over the whole document finds broken structure and trailing content before anyone
  // reads a value from it.
  std::string_view whole;
  if (auto ec = d->doc_.raw_json().get(whole)) return std::unexpected(error_text(ec));
  const char* end = d->text_.data() + d->text_.size();
  for (const char* p = whole.data() + whole.size(); p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
      return std::unexpected(error_text(simdjson::TRAILING_CONTENT));
  }
  d->doc_.rewind();
  // A second pass checks every value, also those no reader will ask for: the whole document
  // must be valid JSON.
  if (auto ec = validate(d->doc_)) return std::unexpected(error_text(ec));
  d->doc_.rewind();
  return d;
}

std::expected<od::value, Error> Document::root() {
  od::value v;
  if (auto ec = doc_.get_value().get(v)) return std::unexpected(error_text(ec));
  return v;
}

std::expected<od::object, Error> open_object(od::value& value) {
  od::json_type t;
  if (auto ec = value.type().get(t)) return std::unexpected(error_text(ec));
  if (t != od::json_type::object) return std::unexpected("expected a JSON object");
  od::object object;
  if (auto ec = value.get_object().get(object)) return std::unexpected(error_text(ec));
  return object;
}

static std::expected<od::json_type, Error> type_of(od::value& v) {
  od::json_type t;
  if (auto ec = v.type().get(t)) return std::unexpected(error_text(ec));
  return t;
}

bool is_null(od::value& v) {
  auto t = type_of(v);
  return t && *t == od::json_type::null && !v.is_null().error() && v.is_null().value_unsafe();
}

std::expected<std::string, Error> read_string(od::value& v) {
  auto t = type_of(v);
  if (!t) return std::unexpected(t.error());
  if (*t != od::json_type::string) return std::unexpected("expected a string");
  std::string_view s;
  if (auto ec = v.get_string().get(s)) return std::unexpected(error_text(ec));
  return std::string(s);
}

std::expected<std::optional<std::string>, Error> read_optional_string(od::value& v) {
  auto t = type_of(v);
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) {
    if (!is_null(v)) return std::unexpected("invalid literal");
    return std::optional<std::string>();
  }
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<uint64_t, Error> read_whole_u64(od::value& v) {
  auto t = type_of(v);
  if (!t) return std::unexpected(t.error());
  if (*t != od::json_type::number) return std::unexpected("expected a whole non-negative number");
  std::string_view raw = trim_token(v.raw_json_token());
  uint64_t out = 0;
  if (raw.empty() || (raw.size() > 1 && raw[0] == '0'))
    return std::unexpected("expected a whole non-negative number");
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected("number out of range for a 64-bit unsigned integer");
  if (ec != std::errc() || end != raw.data() + raw.size())
    return std::unexpected("expected a whole non-negative number");
  // Consume the value so that iteration moves past it.
  uint64_t check = 0;
  if (auto e = v.get_uint64().get(check)) return std::unexpected(error_text(e));
  return out;
}

std::expected<std::optional<uint32_t>, Error> read_optional_u32(od::value& v) {
  auto t = type_of(v);
  if (!t) return std::unexpected(t.error());
  if (*t == od::json_type::null) {
    if (!is_null(v)) return std::unexpected("invalid literal");
    return std::optional<uint32_t>();
  }
  auto n = read_whole_u64(v);
  if (!n) return std::unexpected(n.error());
  if (*n > 0xFFFFFFFFull)
    return std::unexpected("number out of range for a 32-bit unsigned integer");
  return std::optional<uint32_t>(static_cast<uint32_t>(*n));
}

std::expected<double, Error> read_f64(od::value& v) {
  auto t = type_of(v);
  if (!t) return std::unexpected(t.error());
  if (*t != od::json_type::number) return std::unexpected("expected a number");
  double d = 0;
  if (auto ec = v.get_double().get(d)) return std::unexpected(error_text(ec));
  return d;
}

std::expected<bool, Error> read_bool(od::value& v) {
  auto t = type_of(v);
  if (!t) return std::unexpected(t.error());
  if (*t != od::json_type::boolean) return std::unexpected("expected a boolean");
  bool b = false;
  if (auto ec = v.get_bool().get(b)) return std::unexpected(error_text(ec));
  return b;
}

}  // namespace mervo::json
