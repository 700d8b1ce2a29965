/*
 * Encodes text with libqrencode and writes the dark modules as one SVG path, in a viewBox measured
 * in modules so that the browser scales the drawing to the requested pixels.
 */
#include "explorer/wallet/qr.h"

#include <qrencode.h>

#include <memory>

namespace brv {

std::string QrSVG(const std::string& text, int size) {
  // The deleter frees the code on every way out. Version 0 lets the library choose the smallest
  // symbol that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return "";
  constexpr int Quiet = 4;
  const int width = code->width;
  // The quiet zone lies on both sides: a symbol 25 modules wide gives a side of 33.
  const std::string side = std::to_string(width + 2 * Quiet);
  const std::string px = std::to_string(size);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + px + "\" height=\"" + px +
                    "\" viewBox=\"0 0 " + side + " " + side +
                    "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code\">"
                    "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  // One path of horizontal runs keeps the markup small.
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width;) {
      // The lowest bit alone says dark or light; the library uses the others to mark the module's
      // role.
      if ((code->data[y * width + x] & 1) == 0) {
        ++x;
        continue;
      }
      int run = 1;
      while (x + run < width && (code->data[y * width + x + run] & 1) != 0) ++run;
      // Three dark modules from the top left corner give "M4 4h3v1h-3z", a closed box one module
      // high.
      svg += "M" + std::to_string(x + Quiet) + " " + std::to_string(y + Quiet) + "h" +
             std::to_string(run) + "v1h-" + std::to_string(run) + "z";
      x += run;
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace brv
