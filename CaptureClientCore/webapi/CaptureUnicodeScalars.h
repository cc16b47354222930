#pragma once

// UTF-8 to Unicode scalars and back, for the web API's text rules that
// walk scalars. Each ill-formed sequence reads as U+FFFD.

#include <string>
#include <string_view>

namespace CaptureClientCore {

std::u32string unicodeScalars(std::string_view utf8Text);
std::string utf8(std::u32string_view scalars);

}  // namespace CaptureClientCore
