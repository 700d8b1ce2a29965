// Escaping for the contexts where pages and answers insert outside text.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"  // HtmlEscape, for the pages that include this header

namespace brv {

// The text with the characters a reader cannot see written as visible escapes ("\u202E"):
// controls, bidirectional overrides and isolates, and invisible format characters, so that an
// address cannot pass for another one. Other text, invalid UTF-8 included, is kept.
std::string VisibleFormat(std::string_view s);
// An address (or a transaction line, which carries addresses) for HTML: VisibleFormat, then
// HtmlEscape.
std::string HtmlAddress(std::string_view s);

// A JSON string literal usable inside a <script> element or an inline event handler's JSON:
// <, >, & and U+2028/U+2029 are written as \u escapes, invalid UTF-8 is replaced.
std::string ScriptString(std::string_view s);

// Compact JSON with the web escapes above, as the explorer's answers and scripts use it.
std::string JsonText(const json& value);
std::string JsonText(const ordered_json& value);

// Percent-encoding of a URL path (keeps "/" and the unreserved characters), and its reverse;
// DecodePercent fails on a malformed escape.
std::string EscapePath(std::string_view path);
bool DecodePercent(std::string_view in, std::string& out, bool plus_is_space = false);

}  // namespace brv
