// The page texts, styles and scripts kept in src/explorer/assets, embedded into the program when
// it is built, and the small template filler the pages use.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace brv {

// The content of assets/<name>, or "" when there is no such file.
std::string_view Asset(std::string_view name);

// Replaces each {{name}} marker of `tmpl` with vars[name] (unknown names give ""), in one pass:
// inserted values are never scanned for markers. Values go in as given, so escape them first.
std::string renderTemplate(std::string_view tmpl, const std::map<std::string, std::string>& vars);

}  // namespace brv
