/*
 * Answers a lookup for one stored file by combining two places under the files directory: the
 * content at its hex name and a JSON record in .meta. The argument is first reduced to hex text,
 * from which both paths are built. A readable record is converted field by field into the reply's
 * value type, and a flag tells whether the content is present too. Without a record, the reply is
 * put together from the content file alone, and only when both are missing is the file reported as
 * not found.
 */
#include "tessra/backend/data/files_method.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tessra/backend/data/rendered.h"

namespace tessra::data {

using ds::Value;
namespace fs = std::filesystem;

namespace {

// Refuses empty text, which would otherwise name the files directory itself. Length is not
// checked, so a short string such as "aa" is a valid name.
bool is_hex_text(const std::string& t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Value json_to_cbor_value(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return ds::bool_value(j.get<bool>());
    case nlohmann::json::value_t::string: return ds::text_value(j.get<std::string>());
    // The parser gives every non-negative integer this type, so a plain 5 arrives here and only
    // negatives reach number_integer. Values up to 9223372036854775807 stay integers; one more no
    // longer fits int64_t and becomes a double, which may round it.
    case nlohmann::json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ds::int_value(u);
      return ds::float_value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_integer: return ds::int_value(j.get<int64_t>());
    case nlohmann::json::value_t::number_float: return ds::float_value(j.get<double>());
    case nlohmann::json::value_t::array: {
      ds::Array items;
      for (const auto& e : j) items.push_back(json_to_cbor_value(e));
      return ds::array_value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      ds::Map entries;
      for (const auto& [k, v] : j.items()) entries.push_back({ds::text_value(k), json_to_cbor_value(v)});
      return ds::map_value(std::move(entries));
    }
    default: return ds::null_value();
  }
}

}  // namespace

MethodReply file_info(const std::string& files_dir, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, "args must be array");
  std::string hex;
  if (!args.array.empty() && args.array[0].is_bytes()) {
    hex = hex_encode(args.array[0].bytes);
  } else if (!args.array.empty() && args.array[0].is_text() && is_hex_text(args.array[0].text)) {
    hex = args.array[0].text;
  }
  if (hex.empty()) return MethodReply::error(400, "expected [hash]");
  fs::path content_path = fs::path(files_dir) / hex;
  fs::path meta_path = fs::path(files_dir) / ".meta" / (hex + ".json");
  std::error_code ec;
  // An error while looking counts as not present instead of throwing.
  bool present = fs::exists(content_path, ec) && !ec;

  std::ifstream in(meta_path, std::ios::binary);
  std::stringstream text;
  // Inserting a stream buffer that yields no characters sets the fail bit, so an empty record file
  // is handled like a missing one and takes the path below instead of failing to parse.
  if (in && (text << in.rdbuf())) {
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception&) {
      return MethodReply::error(500, "meta JSON malformed");
    }
    ds::Map entries;
    // Valid JSON that is not an object, such as an array, adds no fields, and the reply then holds
    // the content flag alone.
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) entries.push_back({ds::text_value(k), json_to_cbor_value(v)});
    }
    // A record can exist without its file, in which case the reply still succeeds and this flag is
    // false.
    entries.push_back({ds::text_value("content"), ds::bool_value(present)});
    return MethodReply::ack(ds::map_value(std::move(entries)));
  }
  if (!present) return MethodReply::error(404, "File not found (meta missing)");
  auto size = fs::file_size(content_path, ec);
  // On failure file_size returns the largest unsigned value, which the cast below would turn into
  // -1.
  if (ec) size = 0;
  return MethodReply::ack(ds::map_value({{ds::text_value("hash"), ds::text_value(hex)},
                                         {ds::text_value("name"), ds::text_value("")},
                                         {ds::text_value("type"), ds::text_value("application/octet-stream")},
                                         {ds::text_value("size"), ds::int_value(static_cast<int64_t>(size))},
                                         {ds::text_value("content"), ds::bool_value(true)}}));
}

}  // namespace tessra::data
