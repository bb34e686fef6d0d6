// The "file" method: what the file store knows of one stored file.
#pragma once

#include <string>

#include "document-store/value.h"
#include "tessra/backend/data/methods.h"

namespace tessra::data {

// [hash: bytes or hex text] -> the metadata record's fields plus `content`.
// Only hex digits reach the file system, so no caller text names a path.
MethodReply file_info(const std::string& files_dir, const ds::Value& args);

}  // namespace tessra::data
