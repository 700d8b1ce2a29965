// QR codes drawn on the server, so that the receive page needs no outside service.
#pragma once

#include <string>

namespace brv {

// `text` as a QR code (8-bit mode, medium error correction, four-module quiet zone) in an inline
// SVG element `size` pixels square, dark modules on white; "" when the text is too long to encode.
std::string QrSVG(const std::string& text, int size);

}  // namespace brv
