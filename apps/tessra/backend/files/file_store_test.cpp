/*
 * Drives the content-addressed store on real files in temporary directories, then feeds tables of
 * cases to the MIME lookup and to the JSON writer and reader. The ingest tests send bytes from a
 * source file or from memory into a state directory and read them back through content_path and
 * meta_path. Several tests also list the directories, because a stray temporary file shows only
 * there. Two tests run threads against one state directory, to check that parallel ingests do not
 * mix their bytes and that a reader meets only whole records. Each test that touches the disk
 * makes its own state directory, so no test depends on another having run.
 */
#include "tessra/backend/files/file_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tessra/backend/files/test_support.h"

namespace tessra::files {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// SHA-256 digests of the three bytes "abc" and of no bytes at all, fixed here so that the tests do
// not rely on the store's own hashing for the expected value.
const char* kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Names of the direct entries only, sorted because directory iteration has no defined order. A
// directory that cannot be opened gives an empty list instead of an exception, so a comparison
// with expected names then fails normally.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileStore, IngestsALocalFileUnderItsDigestWithTheExactRecord) {
  TempDir state, src;
  write_file(src.path() / "a.txt", "abc");
  auto meta = ingest_file(state.path(), (src.path() / "a.txt").string());
  ASSERT_TRUE(meta.ok()) << meta.error();
  // Compared byte for byte with both the returned record and the file on disk, so member order,
  // the lack of whitespace and the lack of a final newline are all part of the check.
  const std::string expected =
      "{\"hash\":\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\",\"name\":\"a.txt\","
      "\"type\":\"text/plain; charset=utf-8\",\"size\":3}";
  EXPECT_EQ(file_meta_to_json(*meta), expected);
  EXPECT_EQ(read_file(meta_path(state.path(), kAbcHash)), expected);
  EXPECT_EQ(read_file(content_path(state.path(), kAbcHash)), "abc");
  EXPECT_EQ(read_file_meta(state.path(), kAbcHash), *meta);
}

TEST(FileStore, SameBytesTwiceKeepOneFileAndTheLatestRecord) {
  TempDir state, src;
  write_file(src.path() / "a.txt", "abc");
  write_file(src.path() / "copy.MD", "abc");
  ASSERT_TRUE(ingest_file(state.path(), (src.path() / "a.txt").string()).ok());
  auto second = ingest_file(state.path(), (src.path() / "copy.MD").string());
  ASSERT_TRUE(second.ok());
  // The same three bytes arrive a third time, now from memory: the hash is unchanged, but the
  // record takes this call's name and the default type.
  auto third = ingest_bytes(state.path(), "abc", "pasted", "");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->hash, kAbcHash);
  // One content file, the record directory, and no temporary file left over.
  EXPECT_EQ(dir_names(state.path() / "files"), (std::vector<std::string>{".meta", kAbcHash}));
  EXPECT_EQ(dir_names(state.path() / "files" / ".meta"),
            (std::vector<std::string>{std::string(kAbcHash) + ".json"}));
  auto meta = read_file_meta(state.path(), kAbcHash);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "pasted");
  EXPECT_EQ(meta->type, "application/octet-stream");
}

TEST(FileStore, EdgeCasesOfIngest) {
  TempDir state, src;
  write_file(src.path() / "empty", "");
  auto empty = ingest_file(state.path(), (src.path() / "empty").string());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->hash, kEmptyHash);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->type, "application/octet-stream");

  // A last component that is not UTF-8 gives an empty name.
  std::string bad = (src.path() / "bad\xff.jpg").string();
  write_file(bad, "x");
  auto badname = ingest_file(state.path(), bad);
  ASSERT_TRUE(badname.ok());
  EXPECT_EQ(badname->name, "");
  // The type survives although the name is dropped: the .jpg extension is still found in a path
  // that is not valid UTF-8.
  EXPECT_EQ(badname->type, "image/jpeg");

  auto missing = ingest_file(state.path(), (src.path() / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open " + (src.path() / "nope").string() + ": No such file or directory");

  // On POSIX a directory can be opened for reading and only the read fails, with EISDIR. That is
  // why this message starts with "read" and carries no path, unlike the one for a missing file.
  auto dir = ingest_file(state.path(), src.path().string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "read: Is a directory");

  // The state directory is a plain file: files/ cannot be made.
  write_file(src.path() / "plain", "x");
  auto nodir = ingest_bytes(src.path() / "plain", "abc", "a", "");
  ASSERT_FALSE(nodir.ok());
  // rfind with position 0 tests for a prefix, so the system's reason after the colon is left open.
  EXPECT_EQ(nodir.error().rfind("mkdir " + (src.path() / "plain" / "files").string() + ": ", 0), 0u);
}

TEST(FileStore, IngestSucceedsWhenTheRecordCannotBeWritten) {
  TempDir state;
  // A plain file takes the name of the record directory, so no record can be created beneath it.
  // The ingest must still store the content and report success.
  write_file(state.path() / "files" / ".meta", "not a directory");
  auto meta = ingest_bytes(state.path(), "abc", "a.txt", "text/plain");
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(read_file(content_path(state.path(), kAbcHash)), "abc");
  EXPECT_FALSE(read_file_meta(state.path(), kAbcHash));
}

TEST(FileStore, RecordIsReplacedByRenameNotRewrittenInPlace) {
  TempDir state;
  FileMeta first{kAbcHash, "one", "text/plain", 3};
  write_file_meta(state.path(), first);
  fs::path record = meta_path(state.path(), kAbcHash);
  fs::path kept = state.path() / "kept.json";
  // The hard link gives the first record's inode a second name, outside .meta so that it does not
  // show up in the listing below.
  ASSERT_EQ(::link(record.c_str(), kept.c_str()), 0);
  FileMeta second{kAbcHash, "two", "text/plain", 3};
  write_file_meta(state.path(), second);
  // A write in place would have changed the old inode that `kept` still names.
  EXPECT_EQ(read_file(kept), file_meta_to_json(first));
  EXPECT_EQ(read_file(record), file_meta_to_json(second));
  EXPECT_EQ(dir_names(record.parent_path()), (std::vector<std::string>{std::string(kAbcHash) + ".json"}));
}

// All threads have the same process id and therefore the same .ingest.<pid> name. If two ingests
// wrote to that file at once, a content file would end up with foreign or missing bytes, which the
// last loop would detect.
TEST(FileStore, ConcurrentIngestsShareTheTemporaryNameSafely) {
  TempDir state, src;
  const int kThreads = 8;
  std::vector<std::string> contents;
  for (int i = 0; i < kThreads; i++) {
    // Each content has its own length, so there are eight different hashes: for i = 3 it is 303000
    // pattern bytes plus the digit "3", 303001 in all.
    contents.push_back(test::pattern_bytes(300000 + i * 1000) + std::to_string(i));
    write_file(src.path() / ("f" + std::to_string(i)), contents.back());
  }
  std::vector<FileMeta> metas(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      // Odd threads ingest from a file and even ones from memory, so both paths compete for the
      // temporary name. Each thread writes only its own element of metas, which needs no lock; i
      // is captured by value because the loop goes on changing it.
      metas[i] = i % 2 ? ingest_file(state.path(), (src.path() / ("f" + std::to_string(i))).string()).value()
                       : ingest_bytes(state.path(), contents[i], "b", "").value();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(metas[i].size, contents[i].size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing some 300 KB of bytes.
    EXPECT_TRUE(read_file(content_path(state.path(), metas[i].hash)) == contents[i]) << i;
  }
}

TEST(FileStore, ReadersNeverSeeAHalfWrittenRecord) {
  TempDir state;
  // The record must exist before the reader starts, or reads made before the first write would
  // count as misses.
  write_file_meta(state.path(), {kAbcHash, "start", "text/plain", 3});
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done)
      if (!read_file_meta(state.path(), kAbcHash)) misses++;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; w++)
    writers.emplace_back([&, w] {
      // The name lengths swing widely, so a truncated or partly overwritten record would not
      // parse. For w = 0 the length grows to 3997 at i = 108 and drops to 34 at i = 109, since
      // 4033 % 4000 + 1 = 34.
      for (int i = 0; i < 300; i++)
        write_file_meta(state.path(), {kAbcHash, std::string(size_t(1 + (i * 37 + w) % 4000), 'n'), "text/plain", 3});
    });
  for (auto& t : writers) t.join();
  // Set only after the writers have finished, so the reader overlaps all of their writes; joining
  // the reader before this would never return.
  done = true;
  reader.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(dir_names(state.path() / "files" / ".meta").size(), 1u);
}

TEST(FileStore, HashesThatCouldLeaveTheStoreAreRefused) {
  TempDir state;
  write_file(state.path() / "files" / "victim.json", file_meta_to_json({kAbcHash, "x", "t", 1}));
  write_file(state.path() / "secret.json", file_meta_to_json({kAbcHash, "x", "t", 1}));
  for (const char* hash : {"../victim", "../../secret", "", "/etc/passwd"}) {
    EXPECT_FALSE(read_file_meta(state.path(), hash)) << hash;
    write_file_meta(state.path(), {hash, "x", "t", 1});
  }
  // The refused writes did not even create the record directory.
  EXPECT_FALSE(fs::exists(state.path() / "files" / ".meta"));
  EXPECT_TRUE(is_url_hash(std::string(128, 'F')));
  EXPECT_FALSE(is_url_hash(std::string(129, 'a')));
}

TEST(FileStore, PickedEntriesStopAtTheFirstFailure) {
  TempDir state, src;
  write_file(src.path() / "1.png", "one");
  write_file(src.path() / "2.webm", "two");
  write_file(src.path() / "4.txt", "four");
  std::vector<PickedEntry> entries = {
      {PickedEntry::kPath, (src.path() / "1.png").string()},
      {PickedEntry::kPath, (src.path() / "2.webm").string()},
      {PickedEntry::kUrl, "https://example.org/3.jpg"},
      {PickedEntry::kPath, (src.path() / "4.txt").string()},
  };
  // The URL at index 2 ends the run. The two files before it stay stored although the caller gets
  // only the error.
  auto r = ingest_picked_files(state.path(), entries);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unsupported file URL: https://example.org/3.jpg");
  // Two content files and two records; the fourth entry was never read.
  EXPECT_EQ(dir_names(state.path() / "files").size(), 3u);
  EXPECT_EQ(dir_names(state.path() / "files" / ".meta").size(), 2u);

  // Keeps just the two local files, which are already in the store; ingesting them again succeeds,
  // and the results follow the order of the entries.
  entries.resize(2);
  auto ok = ingest_picked_files(state.path(), entries);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].type, "image/png");
  EXPECT_EQ((*ok)[1].type, "video/webm");
  EXPECT_TRUE(ingest_picked_files(state.path(), {})->empty());
}

// The extension follows the last dot of the last component, and a dot in first place does not
// count: ".mp4" has no extension, while in "..mp4" the last dot is at index 1 and gives video/mp4.
// A trailing slash is ignored, but in "x.mp4/.." the last component is "..", which has no type.
TEST(FileStore, MimeTypeByLastExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a/b.jpg", "image/jpeg"},     {"B.JPEG", "image/jpeg"},         {"x.Png", "image/png"},
      {"x.gif", "image/gif"},         {"x.webp", "image/webp"},         {"x.svg", "image/svg+xml"},
      {"x.mp4", "video/mp4"},         {"x.m4v", "video/mp4"},           {"x.mov", "video/quicktime"},
      {"x.mkv", "video/x-matroska"},  {"x.webm", "video/webm"},         {"x.mp3", "audio/mpeg"},
      {"x.m4a", "audio/mp4"},         {"x.wav", "audio/wav"},           {"x.ogg", "audio/ogg"},
      {"x.flac", "audio/flac"},       {"x.pdf", "application/pdf"},     {"x.txt", "text/plain; charset=utf-8"},
      {"x.md", "text/plain; charset=utf-8"},
      {"a.tar.mp4", "video/mp4"},     {"a.md.bak", "application/octet-stream"},
      {".mp4", "application/octet-stream"},  // the only dot comes first
      {"noext", "application/octet-stream"}, {"a.", "application/octet-stream"},
      {"dir.mp4/", "video/mp4"},      {"x.mp4/..", "application/octet-stream"},
      {"x.\xff", "application/octet-stream"}, {"..mp4", "video/mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
}

TEST(FileStore, RecordJsonEscaping) {
  struct Case {
    std::string name;
    std::string json_name;
  } cases[] = {
      {"quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"a/b é ✓", "\"a/b é ✓\""},
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string json = file_meta_to_json({kAbcHash, c.name, "t", 7});
    EXPECT_EQ(json, std::string("{\"hash\":\"") + kAbcHash + "\",\"name\":" + c.json_name +
                        ",\"type\":\"t\",\"size\":7}");
    // Only success is checked, not an equal name: the byte 0xFF was written as U+FFFD and cannot
    // come back.
    auto back = file_meta_visitor(json);
    ASSERT_TRUE(back.ok()) << json;
  }
  std::string list = "[";
  // The serializer appends, so the opening bracket already in the string must survive.
  file_meta_serialize({kAbcHash, "a", "t", 1}, list);
  list += "]";
  EXPECT_EQ(list, std::string("[{\"hash\":\"") + kAbcHash + "\",\"name\":\"a\",\"type\":\"t\",\"size\":1}]");
}

TEST(FileStore, RecordReader) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads as {h, n, t, 5}
  } cases[] = {
      {R"({"hash":"h","name":"n","type":"t","size":5})", nullptr},
      {R"(  {"size":5,"extra":{"a":[1,2]},"type":"t","name":"n","hash":"h"}  )", nullptr},
      {R"(["h","n","t",5])", nullptr},
      {R"({"hash":"h","name":"n","type":"t"})", "missing field `size`"},
      {R"({"name":"n","type":"t","size":5})", "missing field `hash`"},
      {R"({"hash":"h","name":"n","type":"t","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"hash":"h","name":"n","type":"t","size":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"hash":"h","hash":"h","name":"n","type":"t","size":5})", "duplicate field `hash`"},
      {R"({"hash":7,"name":"n","type":"t","size":5})", "invalid type: integer `7`, expected a string"},
      {R"({"hash":["x"],"name":"n","type":"t","size":5})", "invalid type: sequence, expected a string"},
      {R"(["h","n"])", "invalid length 2, expected struct FileMeta with 4 elements"},
      {R"(["h","n","t",5,6])", "trailing characters"},
      {R"("h")", "invalid type: string \"h\", expected struct FileMeta"},
      {R"({"hash":"h","name":"n","type":"t","size":5} x)", ""},
      {R"({"hash":"h","name":"n","type":"t","size":18446744073709551616})", ""},
  };
  for (const auto& c : cases) {
    auto r = file_meta_visitor(c.json);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(*r, (FileMeta{"h", "n", "t", 5}));
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      // The text is compared only where the case gives one; for the others it is enough that
      // reading fails.
      if (*c.error) {
        EXPECT_EQ(r.error(), c.error) << c.json;
      }
    }
  }
  // The largest 64-bit value must be read exactly. Going through a double would round it to 2^64,
  // the very number that the last case above expects to be refused.
  EXPECT_EQ(file_meta_visitor(R"({"hash":"h","name":"n","type":"t","size":18446744073709551615})")->size,
            UINT64_MAX);
}

}  // namespace
}  // namespace tessra::files
