// Cost of checking one document against its type: the JSON conversion plus one
// validator run, for a discussion with a growing member list; and the pattern
// engine alone on long texts.
#include <benchmark/benchmark.h>

#include "document-store/json_form.h"
#include "document-store/schema/pattern.h"
#include "document-store/schema/validator.h"

namespace {

ds::TypeSpec discussion() {
  ds::TypeSpec type_def;
  type_def.name = "discussion";
  ds::FieldSpec title;
  title.required = true;
  title.max_length = 200;
  // The title must begin and end with a non-space character: "a" and "a b" match, while "a " and
  // the empty string do not.
  title.pattern = "^\\S(.*\\S)?$";
  type_def.fields["title"] = title;
  ds::FieldSpec uid;
  uid.kind = ds::FieldKind::Uid;
  uid.required = true;
  ds::FieldSpec role;
  role.kind = ds::FieldKind::Enum;
  role.values = std::vector<std::string>{"owner", "admin", "member"};
  ds::FieldSpec members;
  members.kind = ds::FieldKind::Array;
  members.items_form = ds::FieldSpec::ItemsForm::Properties;
  members.item_properties["userId"] = uid;
  members.item_properties["role"] = role;
  type_def.fields["members"] = members;
  return type_def;
}

ds::Document document_with(int members) {
  ds::Document d;
  d.set("title", ds::text_value("A discussion about benchmarks"));
  ds::Value list = ds::array_value();
  for (int i = 0; i < members; i++) {
    ds::Map m;
    // The cast keeps the low 8 bits of i, so ids repeat from member 256 on, which carries the same
    // 32 bytes as member 0.
    m.push_back({ds::text_value("userId"), ds::bytes_value(ds::Bytes(32, static_cast<uint8_t>(i)))});
    m.push_back({ds::text_value("role"), ds::text_value("member")});
    list.array.push_back(ds::map_value(std::move(m)));
  }
  d.set("members", std::move(list));
  return d;
}

// The schema is compiled and the document built before the loop, so neither is timed. The name
// given to validate_document must equal the one discussion() sets.
void BM_ValidateDocument(benchmark::State& state) {
  ds::ValidatorMap validators("validator mutex");
  if (!ds::compile_schemas(validators, discussion())) state.SkipWithError("schema did not compile");
  ds::Document d = document_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = ds::validate_document(&validators, "discussion", d);
    benchmark::DoNotOptimize(r.ok());
  }
  // One item is one whole document, whatever its member count, so items per second should fall as
  // the list grows.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateDocument)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

void BM_PatternSearch(benchmark::State& state) {
  // The nested repetition can split a word in many ways, which takes exponential time in a naive
  // backtracking matcher once the match fails.
  auto p = ds::Pattern::compile("^(\\w+\\s?)*$");
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "word ";
  text += "!";  // forces a full scan with no match
  for (auto _ : state) benchmark::DoNotOptimize(p->search(text));
  // Counts the real length, which overshoots the argument: 1024 gives 205 words of 5 bytes plus
  // the "!", 1026 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_PatternSearch)->Arg(1 << 10)->Arg(1 << 16);

}  // namespace

BENCHMARK_MAIN();
