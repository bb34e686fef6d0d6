// The one quoted form of a text value for messages and logs: in double quotes,
// with \" \\ \n \r \t \0 escaped and every other control character (and DEL)
// written as \u{hex}, so that a log line stays one line and shows what it holds.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string quote_text(std::string_view text);

}  // namespace platform
