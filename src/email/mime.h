// The pieces of an Internet message that mail readers and relays are strict about: header text
// outside ASCII, the sender's address, and a body that travels as text and HTML together.
#pragma once

#include <string>
#include <string_view>

namespace brv {

// A header's free text as it may travel: unchanged when it is printable ASCII, else RFC 2047
// "=?UTF-8?B?...?=" words of at most 75 characters, cut between whole UTF-8 characters and
// folded onto continuation lines ("\r\n ").
std::string EncodeHeaderText(std::string_view text);

// A sender or recipient header value "Name <address>" whose name holds more than ASCII gets the
// name encoded as above; any other value is returned unchanged.
std::string EncodeAddressHeader(std::string_view value);

// The mail domain named by a base URL ("https://exemple.fr:8443/x" -> "exemple.fr"): an IPv4
// address as the literal "[a.b.c.d]", an IPv6 one as "[IPv6:...]", nothing usable as "localhost".
std::string MailDomainOf(std::string_view base_url);

// One body part: its Content-Type and Content-Transfer-Encoding lines, an empty line and the
// content, sent as it is when every line fits in 998 bytes (7bit for ASCII, else 8bit) and in
// base64 otherwise. Line ends in the result are CR LF.
std::string MimePart(std::string_view content_type, std::string_view content);

// A multipart boundary: "=_" and 24 random hexadecimal digits, so that no part holds it.
std::string NewBoundary();

}  // namespace brv
