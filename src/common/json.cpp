#include "common/json.h"

#include <sstream>

#include <fmt/format.h>

namespace tnvk {

std::string jsonCompact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string jsonIndent(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return err("invalid JSON");
  return j;
}

Result<Json> parseFirstJson(std::string_view text) {
  // The stream form reads one value and leaves what follows it.
  try {
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return err(std::string("invalid JSON: ") + e.what());
  }
}

namespace {

const char* typeName(const Json& j) {
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "boolean";
  if (j.is_number_integer() || j.is_number_unsigned()) return "integer";
  if (j.is_number()) return "number";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "null";
}

}  // namespace

JsonIn::JsonIn(const Json& j) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    error_ = Error(fmt::format("json: cannot read {} as an object", typeName(j)));
  }
}

const Json* JsonIn::field(const char* key) {
  if (error_ || !obj_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonIn::fail(const char* key, const char* want, const Json& got) {
  if (!error_) {
    error_ =
        Error(fmt::format("json: cannot read {} into \"{}\" of type {}", typeName(got), key, want));
  }
}

void JsonIn::failWith(const char* key, const Error& e) {
  if (!error_) error_ = e.wrap(fmt::format("json: field \"{}\"", key));
}

Result<> JsonIn::done() const {
  if (error_) return unexpected(*error_);
  return {};
}

void JsonIn::get(const char* key, int64_t& out) {
  if (const Json* v = field(key)) {
    if (auto r = fromJson(*v, out); !r) failWith(key, r.error());
  }
}

void JsonIn::get(const char* key, int& out) {
  if (const Json* v = field(key)) {
    if (auto r = fromJson(*v, out); !r) failWith(key, r.error());
  }
}

void JsonIn::get(const char* key, bool& out) {
  if (const Json* v = field(key)) {
    if (!v->is_boolean()) return fail(key, "boolean", *v);
    out = v->get<bool>();
  }
}

void JsonIn::get(const char* key, double& out) {
  if (const Json* v = field(key)) {
    if (!v->is_number()) return fail(key, "number", *v);
    out = v->get<double>();
  }
}

void JsonIn::get(const char* key, std::string& out) {
  if (const Json* v = field(key)) {
    if (!v->is_string()) return fail(key, "string", *v);
    out = v->get<std::string>();
  }
}

void JsonIn::get(const char* key, Json& out) {
  if (const Json* v = field(key)) out = *v;
}

Result<> fromJson(const Json& j, int64_t& out) {
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<int64_t>();
    return {};
  }
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return err("json: integer out of range");
    out = static_cast<int64_t>(u);
    return {};
  }
  return errf("json: cannot read {} as an integer", typeName(j));
}

Result<> fromJson(const Json& j, int& out) {
  int64_t v = 0;
  TNVK_TRY(fromJson(j, v));
  if (v < INT32_MIN || v > INT32_MAX) return err("json: integer out of range");
  out = static_cast<int>(v);
  return {};
}

Result<> fromJson(const Json& j, bool& out) {
  if (!j.is_boolean()) return errf("json: cannot read {} as a boolean", typeName(j));
  out = j.get<bool>();
  return {};
}

Result<> fromJson(const Json& j, std::string& out) {
  if (!j.is_string()) return errf("json: cannot read {} as a string", typeName(j));
  out = j.get<std::string>();
  return {};
}

}  // namespace tnvk
