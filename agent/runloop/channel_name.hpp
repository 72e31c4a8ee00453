#pragma once
#include <string_view>

namespace corvane {

// True for a UUID in its 36-character text form: 8-4-4-4-12 hexadecimal
// digits in either case, separated by hyphens. Nothing else names a channel
// in multi-capture mode; the name is then used exactly as written.
bool isChannelName(std::string_view text);

}  // namespace corvane
