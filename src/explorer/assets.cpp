#include "explorer/assets.h"

namespace brv {

std::string renderTemplate(std::string_view tmpl, const std::map<std::string, std::string>& vars) {
  std::string out;
  out.reserve(tmpl.size() + 1024);
  size_t pos = 0;
  while (true) {
    size_t open = tmpl.find("{{", pos);
    size_t close = open == std::string_view::npos ? open : tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      return out;
    }
    out.append(tmpl.substr(pos, open - pos));
    auto it = vars.find(std::string(tmpl.substr(open + 2, close - open - 2)));
    if (it != vars.end()) out.append(it->second);
    pos = close + 2;
  }
}

}  // namespace brv
