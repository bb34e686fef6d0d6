// The media server on its fixed port. These tests hold the "port9123" resource lock.
#include <gtest/gtest.h>

#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/media_server.h"
#include "tessra/backend/files/test_support.h"

namespace tessra::files {
namespace {

using test::TempDir;

TEST(MediaDefaultPort, ServesOn9123ByDefault) {
  TempDir dir;
  auto meta = ingest_bytes(dir.path(), "hello", "a.txt", "text/plain");
  ASSERT_TRUE(meta.ok());
  auto server = MediaServer::start(dir.path());
  ASSERT_TRUE(server.ok()) << server.error();
  EXPECT_EQ((*server)->port(), 9123);
  auto reply = test::http_get(9123, "/file/" + meta->hash);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.body, "hello");
}

TEST(MediaDefaultPort, BindFailureIsReportedWithTheFixedText) {
  TempDir dir;
  auto holder = MediaServer::start(dir.path());
  ASSERT_TRUE(holder.ok()) << holder.error();
  testing::internal::CaptureStderr();
  auto second = MediaServer::start(dir.path());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "[media] loopback bind 127.0.0.1:9123 failed: Address already in use");
  EXPECT_NE(log.find("[media] loopback bind 127.0.0.1:9123 failed: Address already in use\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tessra::files
