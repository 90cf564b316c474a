/*
 * Wraps nlohmann ordered_json for output, parsing and reading record fields. Both dump helpers
 * replace invalid UTF-8, so writing never throws on bad text. JSONIn keeps a pointer to the object
 * it reads and the first error it meets. Every get goes through field(), which returns nothing
 * once an error is kept, so later gets do nothing and done() reports only that first failure.
 * Integer fields go through the free fromJSON functions, and the int overload builds on the
 * int64_t one.
 */
#include "common/json.h"

#include <sstream>

#include <fmt/format.h>

namespace tnvk {

std::string jsonCompact(const JSON& j) {
  // An indent of -1 gives the compact form with no whitespace between tokens.
  return j.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

std::string jsonIndent(const JSON& j, int indent) {
  return j.dump(indent, ' ', false, JSON::error_handler_t::replace);
}

Result<JSON> parseJSON(std::string_view text) {
  // With exceptions off and no callback, any syntax error gives a discarded value, and so does
  // text left after the value.
  JSON j = JSON::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return err("invalid JSON");
  return j;
}

Result<JSON> parseFirstJSON(std::string_view text) {
  // The stream form reads one value and leaves what follows it.
  try {
    // The stream parser reads from a stream, so the view is copied into a string first.
    std::istringstream in{std::string(text)};
    JSON j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return err(std::string("invalid JSON: ") + e.what());
  }
}

namespace {

// Integers are checked before is_number because is_number is also true for integers. Any other
// value falls through to "null".
const char* typeName(const JSON& j) {
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "boolean";
  if (j.is_number_integer() || j.is_number_unsigned()) return "integer";
  if (j.is_number()) return "number";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

}  // namespace

// obj_ points into the caller's JSON, so j must outlive this reader. Null leaves obj_ empty with
// no error, so every get then finds nothing.
JSONIn::JSONIn(const JSON& j) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    error_ = Error(fmt::format("json: cannot read {} as an object", typeName(j)));
  }
}

const JSON* JSONIn::field(const char* key) {
  if (error_ || !obj_) return nullptr;
  auto it = obj_->find(key);
  // A null value counts as missing, so the target keeps the value it already had.
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

void JSONIn::fail(const char* key, const char* want, const JSON& got) {
  // Only the first failure is kept. Later ones are dropped so the message names the earliest bad
  // field.
  if (!error_) {
    error_ =
        Error(fmt::format("json: cannot read {} into \"{}\" of type {}", typeName(got), key, want));
  }
}

void JSONIn::failWith(const char* key, const Error& e) {
  if (!error_) error_ = e.wrap(fmt::format("json: field \"{}\"", key));
}

Result<> JSONIn::done() const {
  if (error_) return unexpected(*error_);
  return {};
}

void JSONIn::get(const char* key, int64_t& out) {
  if (const JSON* v = field(key)) {
    // Integers go through fromJSON so that unsigned values get the range check.
    if (auto r = fromJSON(*v, out); !r) failWith(key, r.error());
  }
}

void JSONIn::get(const char* key, int& out) {
  if (const JSON* v = field(key)) {
    if (auto r = fromJSON(*v, out); !r) failWith(key, r.error());
  }
}

void JSONIn::get(const char* key, bool& out) {
  if (const JSON* v = field(key)) {
    if (!v->is_boolean()) return fail(key, "boolean", *v);
    out = v->get<bool>();
  }
}

void JSONIn::get(const char* key, double& out) {
  if (const JSON* v = field(key)) {
    // is_number also accepts integers, so {"x": 2} reads as 2.0.
    if (!v->is_number()) return fail(key, "number", *v);
    out = v->get<double>();
  }
}

void JSONIn::get(const char* key, std::string& out) {
  if (const JSON* v = field(key)) {
    if (!v->is_string()) return fail(key, "string", *v);
    out = v->get<std::string>();
  }
}

void JSONIn::get(const char* key, JSON& out) {
  if (const JSON* v = field(key)) out = *v;
}

// The parser stores non-negative integers as unsigned, and is_number_integer is also true for
// those, so this branch takes only negative ones. A plain 3 goes through the unsigned branch.
Result<> fromJSON(const JSON& j, int64_t& out) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return {};
  }
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    // For example, 18446744073709551615 is above INT64_MAX and fails here instead of wrapping to
    // -1.
    if (u > static_cast<uint64_t>(INT64_MAX)) return err("json: integer out of range");
    out = static_cast<int64_t>(u);
    return {};
  }
  return errf("json: cannot read {} as an integer", typeName(j));
}

Result<> fromJSON(const JSON& j, int& out) {
  int64_t v = 0;
  TNVK_TRY(fromJSON(j, v));
  // For example, 3000000000 passes the int64_t read but fails this check.
  if (v < INT32_MIN || v > INT32_MAX) return err("json: integer out of range");
  out = static_cast<int>(v);
  return {};
}

Result<> fromJSON(const JSON& j, bool& out) {
  if (!j.is_boolean()) return errf("json: cannot read {} as a boolean", typeName(j));
  out = j.get<bool>();
  return {};
}

Result<> fromJSON(const JSON& j, std::string& out) {
  if (!j.is_string()) return errf("json: cannot read {} as a string", typeName(j));
  out = j.get<std::string>();
  return {};
}

}  // namespace tnvk
