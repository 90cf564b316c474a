// JSON on nlohmann-json with the rules records and API bodies share:
// - objects keep their keys in insertion order (ordered_json), so writers
//   decide the order of keys;
// - readers are lenient the way the stored files need: a missing key or null
//   keeps the field's zero value, unknown keys are ignored, but a value of the
//   wrong type is an error;
// - texts that are not valid UTF-8 are written with U+FFFD instead of failing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tnvk {

using JSON = nlohmann::ordered_json;

std::string jsonCompact(const JSON& j);
// Indented by `indent` spaces per level, no final line feed.
std::string jsonIndent(const JSON& j, int indent);

// The whole text must be one JSON value (blanks around it allowed).
Result<JSON> parseJSON(std::string_view text);
// The first JSON value of the text; what follows it is not read.
Result<JSON> parseFirstJSON(std::string_view text);

// Reads the fields of one JSON object into a record, keeping the first error.
// Usage:
//   JSONIn in(j);
//   in.get("id", h.id);
//   in.get("name", h.name);
//   return in.done();
class JSONIn {
 public:
  // A value that is not an object (null excepted) is an error; null reads as
  // an empty object.
  explicit JSONIn(const JSON& j);

  void get(const char* key, int64_t& out);
  void get(const char* key, int& out);
  void get(const char* key, bool& out);
  void get(const char* key, double& out);
  void get(const char* key, std::string& out);
  void get(const char* key, JSON& out);
  template <class T>
  void get(const char* key, std::vector<T>& out);
  template <class T>
  void get(const char* key, std::map<std::string, T>& out);
  template <class T>
  void get(const char* key, std::optional<T>& out);
  // A nested record with its own fromJSON(const JSON&, T&).
  template <class T>
  void get(const char* key, T& out) requires requires(const JSON& j, T& t) {
    { fromJSON(j, t) } -> std::same_as<Result<>>;
  };

  bool ok() const { return !error_.has_value(); }
  Result<> done() const;

 private:
  const JSON* field(const char* key);
  void fail(const char* key, const char* want, const JSON& got);
  void failWith(const char* key, const Error& e);

  const JSON* obj_ = nullptr;
  std::optional<Error> error_;
};

// Decodes a value of a type that JSONIn can read (used for lists and maps).
Result<> fromJSON(const JSON& j, int64_t& out);
Result<> fromJSON(const JSON& j, int& out);
Result<> fromJSON(const JSON& j, bool& out);
Result<> fromJSON(const JSON& j, std::string& out);

template <class T>
void JSONIn::get(const char* key, std::vector<T>& out) {
  const JSON* v = field(key);
  if (!v) return;
  if (!v->is_array()) return fail(key, "array", *v);
  std::vector<T> items;
  items.reserve(v->size());
  for (const auto& e : *v) {
    T item{};
    if (!e.is_null()) {
      if (auto r = fromJSON(e, item); !r) return failWith(key, r.error());
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

template <class T>
void JSONIn::get(const char* key, std::map<std::string, T>& out) {
  const JSON* v = field(key);
  if (!v) return;
  if (!v->is_object()) return fail(key, "object", *v);
  std::map<std::string, T> items;
  for (const auto& [k, e] : v->items()) {
    T item{};
    if (!e.is_null()) {
      if (auto r = fromJSON(e, item); !r) return failWith(key, r.error());
    }
    items[k] = std::move(item);
  }
  out = std::move(items);
}

template <class T>
void JSONIn::get(const char* key, std::optional<T>& out) {
  const JSON* v = field(key);
  if (!v) return;
  T item{};
  if (auto r = fromJSON(*v, item); !r) return failWith(key, r.error());
  out = std::move(item);
}

template <class T>
void JSONIn::get(const char* key, T& out) requires requires(const JSON& j, T& t) {
  { fromJSON(j, t) } -> std::same_as<Result<>>;
}
{
  const JSON* v = field(key);
  if (!v) return;
  if (auto r = fromJSON(*v, out); !r) failWith(key, r.error());
}

// Zero values for "omit when empty".
inline bool isEmptyValue(int64_t v) {
  return v == 0;
}
inline bool isEmptyValue(int v) {
  return v == 0;
}
inline bool isEmptyValue(bool v) {
  return !v;
}
inline bool isEmptyValue(const std::string& v) {
  return v.empty();
}
template <class T>
bool isEmptyValue(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class V>
bool isEmptyValue(const std::map<K, V>& v) {
  return v.empty();
}

// Adds key = value unless the value is its zero value.
template <class T>
void putOmitEmpty(JSON& j, const char* key, const T& v) {
  if (!isEmptyValue(v)) j[key] = v;
}

}  // namespace tnvk
