/*
 * Turns a JSON schema into a tree of Node objects once, then walks that tree beside an instance to
 * collect failures. compile_node checks the keyword values and recurses into subschemas, giving up
 * at the first problem with its location; run recurses over the same shape but carries on after a
 * failure, appending to one shared output vector. Custom keywords enter as closures that their
 * factories make during compilation and that run calls last for a node. The finished tree is const
 * and held by shared_ptr, so validate only reads it and copies of a validator share it.
 */
#include "document-store/schema/schema_validator.h"

#include <cmath>
#include <map>
#include <set>

#include "document-store/schema/pattern.h"

namespace ds {

using nlohmann::json;
using platform::fail;

// One compiled schema object or boolean. An unset optional, null pointer or empty list means the
// keyword sets no constraint, so a default Node accepts every value. Child nodes are owned by
// their parent.
struct SchemaValidator::Node {
  std::optional<bool> constant;  // a boolean schema
  // Keeps the schema's own spelling, a string or a list, for error details; matching uses the flat
  // list in types.
  json type;                     // null when absent
  std::vector<std::string> types;
  std::optional<json> enum_values;
  std::optional<uint64_t> min_length, max_length;
  std::optional<Pattern> pattern;
  std::optional<json> minimum, maximum;
  std::map<std::string, std::unique_ptr<Node>> properties;
  std::vector<std::string> required;
  bool additional_allowed = true;
  // Set only when additionalProperties is a schema. run looks at it before additional_allowed,
  // which then still holds its default.
  std::unique_ptr<Node> additional;
  std::unique_ptr<Node> items;
  std::vector<std::pair<std::string, InstanceCheck>> custom;
};

namespace {

using Node = SchemaValidator::Node;

const std::set<std::string> kAnnotations = {"$schema", "$id", "$comment", "title",
                                            "description", "default", "examples"};
const std::set<std::string> kTypeNames = {"object", "array", "string", "number",
                                          "integer", "boolean", "null"};

// Adds one step to a JSON pointer, escaping "~" as "~0" and "/" as "~1" so that a key cannot be
// mistaken for two steps. Working character by character keeps the escapes apart: key "a/b" at the
// root gives "/a~1b", and key "~1" gives "/~01".
std::string pointer_append(const std::string& base, const std::string& step) {
  std::string out = base + "/";
  for (char c : step) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// JSON text that never throws, even for text that is not valid UTF-8.
std::string safe_dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A short rendering of an instance for messages; containers are not expanded,
// so a deep or huge value costs nothing here.
std::string brief(const json& v) {
  if (v.is_object()) return "{...}";
  if (v.is_array()) return "[...]";
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() <= 64) return safe_dump(s);
    // Moves the cut back while it points at a UTF-8 continuation byte, so a character is not
    // split. If a two-byte character fills bytes 63 and 64, the cut drops to 63 and the whole
    // character is left out. s[64] exists because the size is above 64 here.
    size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
    return safe_dump(s.substr(0, cut)) + "...";
  }
  return safe_dump(v);
}

// The unsigned test has to come first: a value above INT64_MAX would turn negative when read as
// int64_t and be refused. Floats are refused even when whole, so 32.0 does not count.
bool is_nonnegative_integer(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

// Compares two JSON numbers exactly (no rounding of large integers).
// Nothing when either is NaN.
std::optional<int> compare_numbers(const json& a, const json& b) {
  auto sign = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  // Compares an integer with a double by taking the double's floor as an integer, so the integer
  // is never rounded. For 9007199254740993 against 9007199254740992.0 the floors differ by one and
  // the result is 1, where converting to double would make them equal.
  auto int_vs_double = [&](const json& i, double d) -> std::optional<int> {
    if (std::isnan(d)) return std::nullopt;
    if (i.is_number_unsigned()) {
      uint64_t u = i.get<uint64_t>();
      if (d < 0) return 1;
      // 2^64 is the first double too large for uint64_t. The range tests must precede the cast,
      // since casting an out-of-range double is undefined; they also settle the infinities.
      if (d >= 18446744073709551616.0) return -1;
      double f = std::floor(d);
      uint64_t fu = static_cast<uint64_t>(f);
      if (u != fu) return sign(u, fu);
      // Equal floors leave only the fraction to decide: 1 against 1.5 has floor 1 on both sides,
      // and 1 is the smaller.
      return f == d ? 0 : -1;
    }
    int64_t s = i.get<int64_t>();
    // The bounds are uneven because int64_t holds -2^63 but not 2^63.
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    double f = std::floor(d);
    int64_t fs = static_cast<int64_t>(f);
    if (s != fs) return sign(s, fs);
    return f == d ? 0 : -1;
  };
  bool af = a.is_number_float(), bf = b.is_number_float();
  if (af && bf) {
    double x = a.get<double>(), y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return sign(x, y);
  }
  if (!af && !bf) {
    if (a.is_number_unsigned() && b.is_number_unsigned()) return sign(a.get<uint64_t>(), b.get<uint64_t>());
    // A negative signed value must be settled before both sides are read as unsigned; otherwise -1
    // would become 18446744073709551615 and equal the largest uint64_t.
    if (a.is_number_unsigned()) return b.get<int64_t>() < 0 ? 1 : sign(a.get<uint64_t>(), b.get<uint64_t>());
    if (b.is_number_unsigned()) return a.get<int64_t>() < 0 ? -1 : sign(a.get<uint64_t>(), b.get<uint64_t>());
    return sign(a.get<int64_t>(), b.get<int64_t>());
  }
  // The helper takes the integer first, so the operands are swapped and the sign of the result
  // turned back.
  if (af) {
    auto r = int_vs_double(b, a.get<double>());
    if (!r) return r;
    return -*r;
  }
  return int_vs_double(a, b.get<double>());
}

bool has_type(const json& v, const std::string& t) {
  if (t == "object") return v.is_object();
  if (t == "array") return v.is_array();
  if (t == "string") return v.is_string();
  if (t == "boolean") return v.is_boolean();
  if (t == "null") return v.is_null();
  if (t == "number") return v.is_number();
  // A float with no fraction counts as an integer, so 2.0 passes and 2.5 does not. The isfinite
  // test is needed because floor leaves an infinity unchanged.
  if (t == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

using CustomTable = std::map<std::string, const CustomKeyword*>;

// Builds the node for schema s found at pointer `at`, recursing with a longer pointer for each
// subschema. An error from a child already names its full location, so callers pass it on
// unchanged.
platform::Result<std::unique_ptr<Node>, std::string> compile_node(const json& s, const std::string& at,
                                                                   const CustomTable& custom) {
  auto node = std::make_unique<Node>();
  auto bad = [&](const std::string& key, const std::string& why) {
    return fail(pointer_append(at, key) + ": " + why);
  };
  if (s.is_boolean()) {
    node->constant = s.get<bool>();
    return node;
  }
  if (!s.is_object()) return fail((at.empty() ? "/" : at) + ": a schema must be an object or a boolean");

  // Annotations and built-in keywords are matched before the custom table, so a custom keyword
  // that reuses one of their names is never consulted. nlohmann::json keeps object keys sorted,
  // which fixes the order in which custom checks are stored.
  for (auto& [key, value] : s.items()) {
    if (kAnnotations.count(key)) continue;
    if (key == "type") {
      if (value.is_string()) {
        node->types.push_back(value.get<std::string>());
      } else if (value.is_array() && !value.empty()) {
        for (auto& t : value) {
          if (!t.is_string()) return bad(key, "must be a type name or a list of type names");
          node->types.push_back(t.get<std::string>());
        }
      } else {
        return bad(key, "must be a type name or a list of type names");
      }
      for (auto& t : node->types) {
        if (!kTypeNames.count(t)) return bad(key, "unknown type '" + t + "'");
      }
      node->type = value;
    } else if (key == "enum") {
      if (!value.is_array()) return bad(key, "must be an array");
      node->enum_values = value;
    } else if (key == "minLength" || key == "maxLength") {
      if (!is_nonnegative_integer(value)) return bad(key, "must be a non-negative integer");
      (key == "minLength" ? node->min_length : node->max_length) = value.get<uint64_t>();
    } else if (key == "pattern") {
      if (!value.is_string()) return bad(key, "must be a string");
      auto p = Pattern::compile(value.get<std::string>());
      if (!p) return bad(key, "invalid pattern '" + value.get<std::string>() + "': " + p.error());
      node->pattern = std::move(p.value());
    } else if (key == "minimum" || key == "maximum") {
      // Infinite and NaN limits are refused here, so in run a comparison without a result can only
      // come from a NaN instance.
      if (!value.is_number() || (value.is_number_float() && !std::isfinite(value.get<double>()))) {
        return bad(key, "must be a finite number");
      }
      (key == "minimum" ? node->minimum : node->maximum) = value;
    } else if (key == "properties") {
      if (!value.is_object()) return bad(key, "must be an object");
      for (auto& [name, sub] : value.items()) {
        auto n = compile_node(sub, pointer_append(pointer_append(at, key), name), custom);
        if (!n) return fail(n.error());
        node->properties[name] = std::move(n.value());
      }
    } else if (key == "required") {
      if (!value.is_array()) return bad(key, "must be an array of strings");
      for (auto& r : value) {
        if (!r.is_string()) return bad(key, "must be an array of strings");
        node->required.push_back(r.get<std::string>());
      }
    } else if (key == "additionalProperties") {
      if (value.is_boolean()) {
        node->additional_allowed = value.get<bool>();
      } else {
        auto n = compile_node(value, pointer_append(at, key), custom);
        if (!n) return fail(n.error());
        node->additional = std::move(n.value());
      }
    } else if (key == "items") {
      // The list form of items, with one schema per position, is refused here with its own
      // message; the recursive call handles booleans and objects.
      if (!value.is_object() && !value.is_boolean()) return bad(key, "must be a schema");
      auto n = compile_node(value, pointer_append(at, key), custom);
      if (!n) return fail(n.error());
      node->items = std::move(n.value());
    } else if (auto c = custom.find(key); c != custom.end()) {
      // The factory sees the keyword's value once; the closure it returns is stored and called for
      // every instance value this node meets.
      auto check = c->second->factory(value);
      if (!check) return bad(key, check.error());
      node->custom.emplace_back(key, std::move(check.value()));
    } else {
      return bad(key, "unsupported keyword");
    }
  }
  return node;
}

// Checks v against n and appends failures to out. Each recursive call descends to a child node, so
// the depth is bounded by the schema's nesting and not by the instance's.
void run(const Node& n, const json& v, const std::string& at, std::vector<SchemaError>& out) {
  auto report = [&](const std::string& keyword, json detail, std::string message, bool custom = false) {
    out.push_back({at, keyword, custom, std::move(detail), std::move(message)});
  };
  if (n.constant) {
    // "false" is no schema keyword; it is the name under which a refusing boolean schema is
    // reported.
    if (!*n.constant) report("false", nullptr, "False schema does not allow " + brief(v));
    return;
  }
  if (!n.types.empty()) {
    bool any = false;
    for (auto& t : n.types) any = any || has_type(v, t);
    if (!any) report("type", n.type, brief(v) + " is not of type " + safe_dump(n.type));
  }
  if (n.enum_values) {
    bool found = false;
    for (auto& e : *n.enum_values) found = found || e == v;
    if (!found) report("enum", *n.enum_values, brief(v) + " is not one of " + safe_dump(*n.enum_values));
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Counting code points walks the text, so it is done only when a length limit is present, and
    // once for both limits.
    if (n.min_length || n.max_length) {
      uint64_t len = utf8_length(s);
      if (n.min_length && len < *n.min_length) {
        report("minLength", *n.min_length,
               brief(v) + " is shorter than " + std::to_string(*n.min_length) + " characters");
      }
      if (n.max_length && len > *n.max_length) {
        report("maxLength", *n.max_length,
               brief(v) + " is longer than " + std::to_string(*n.max_length) + " characters");
      }
    }
    if (n.pattern && !n.pattern->search(s)) {
      report("pattern", n.pattern->source(), brief(v) + " does not match " + safe_dump(n.pattern->source()));
    }
  }
  if (v.is_number()) {
    if (n.minimum) {
      auto c = compare_numbers(v, *n.minimum);
      // An empty comparison result means v is NaN, which fails minimum and maximum alike.
      if (!c || *c < 0) report("minimum", *n.minimum, brief(v) + " is less than the minimum of " + safe_dump(*n.minimum));
    }
    if (n.maximum) {
      auto c = compare_numbers(v, *n.maximum);
      if (!c || *c > 0) {
        report("maximum", *n.maximum, brief(v) + " is greater than the maximum of " + safe_dump(*n.maximum));
      }
    }
  }
  if (v.is_object()) {
    // Missing names are reported before any property is visited, so they precede errors from
    // nested values. A name listed twice in required is reported twice.
    for (auto& r : n.required) {
      if (!v.contains(r)) report("required", r, safe_dump(r) + " is a required property");
    }
    for (auto& [key, value] : v.items()) {
      // A key listed in properties is checked by that schema alone; additionalProperties covers
      // just the keys not found there.
      auto p = n.properties.find(key);
      if (p != n.properties.end()) {
        run(*p->second, value, pointer_append(at, key), out);
      } else if (n.additional) {
        run(*n.additional, value, pointer_append(at, key), out);
      } else if (!n.additional_allowed) {
        report("additionalProperties", key,
               "Additional properties are not allowed (" + safe_dump(key) + " was unexpected)");
      }
    }
  }
  if (v.is_array() && n.items) {
    for (size_t i = 0; i < v.size(); i++) run(*n.items, v[i], pointer_append(at, std::to_string(i)), out);
  }
  // Custom checks see values of any type, so a check that concerns only some types must itself
  // accept the others.
  for (auto& [name, check] : n.custom) {
    if (auto msg = check(v)) report(name, nullptr, *msg, true);
  }
}

}  // namespace

// *bytes is written only on success and keeps its old value otherwise. Empty hex text is a valid
// byte string of length 0.
bool is_byte_value(const json& v, size_t* bytes) {
  if (!v.is_object() || v.size() != 1) return false;
  auto it = v.find("__buf");
  if (it == v.end() || !it->is_string()) return false;
  const std::string& hex = it->get_ref<const std::string&>();
  if (hex.size() % 2 != 0) return false;
  for (char c : hex) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  if (bytes) *bytes = hex.size() / 2;
  return true;
}

std::vector<CustomKeyword> binary_keywords() {
  CustomKeyword type{"binaryType", [](const json& value) -> platform::Result<InstanceCheck, std::string> {
                       if (!(value.is_boolean() && value.get<bool>())) return fail(std::string("`binaryType` must be `true`"));
                       return InstanceCheck([](const json& v) -> std::optional<std::string> {
                         if (is_byte_value(v)) return std::nullopt;
                         return "must be a Buffer";
                       });
                     }};
  CustomKeyword length{"binaryLength", [](const json& value) -> platform::Result<InstanceCheck, std::string> {
                         if (!is_nonnegative_integer(value)) {
                           return fail(std::string("`binaryLength` must be a non-negative integer"));
                         }
                         // Captured by value, so the check does not depend on the schema document
                         // after compilation.
                         uint64_t want = value.get<uint64_t>();
                         return InstanceCheck([want](const json& v) -> std::optional<std::string> {
                           size_t n = 0;
                           // The form is tested along with the length, so binaryLength also
                           // refuses non-Buffers when binaryType is absent.
                           if (is_byte_value(v, &n) && n == want) return std::nullopt;
                           return "must be a Buffer of " + std::to_string(want) + " bytes";
                         });
                       }};
  return {type, length};
}

platform::Result<SchemaValidator, std::string> SchemaValidator::compile(const json& schema,
                                                                       const std::vector<CustomKeyword>& custom) {
  CustomTable table;
  // The table points into the caller's vector, which is enough because it is used only during this
  // call. When a name occurs twice, the later entry wins.
  for (auto& c : custom) table[c.name] = &c;
  // Turns exceptions from the JSON library into the same kind of failure as a refused schema.
  try {
    auto root = compile_node(schema, "", table);
    if (!root) return fail(root.error());
    SchemaValidator v;
    v.root_ = std::shared_ptr<const Node>(std::move(root.value()));
    return v;
  } catch (const json::exception& e) {
    return fail(std::string("schema: ") + e.what());
  }
}

std::vector<SchemaError> SchemaValidator::validate(const json& instance) const {
  std::vector<SchemaError> out;
  // A default-constructed validator has no tree and reports no errors for any instance.
  if (root_) run(*root_, instance, "", out);
  return out;
}

}  // namespace ds
