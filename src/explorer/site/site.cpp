#include "explorer/site/site.h"

#include "explorer/site/peer_role.h"

namespace brv {

void Site::blockMined(const BlockPtr& block) {
  if (peerRole_ != nullptr) peerRole_->Announce(block);
}

std::string Site::peerAddressFor(const Request& r) const {
  if (peerRole_ == nullptr || peerRole_->ListenPort().empty()) return "";
  // The name the visitor reached the site by, when it is a plain host name or address.
  std::string host = r.Header("Host");
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const bool plain = !host.empty() && host.size() <= 253 &&
                     host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789.-[]:") == std::string::npos;
  return (plain ? host : std::string("localhost")) + ":" + peerRole_->ListenPort();
}

}  // namespace brv
