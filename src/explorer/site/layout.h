// The site layout around every page, the site mark and the avatar pictures.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "db/records.h"

namespace brv {

// The whole document: head, header with navigation and search, network band, `content` inside
// main, footer, the modals and the common script. `title` is text, `content` the page's own
// markup; `active` is "explorer", "mine" or "wallet"; `user` is null for a visitor.
std::string page(const std::string& title, const std::string& content, const std::string& active,
                 const User* user);

// The user's avatar as an inline SVG of `size` × `size` pixels. The two names draw the same.
// A colour that is not "#rrggbb" (a stored value from before registrations were checked) is
// drawn as the default one, so no drawing is longer than MaxAvatarSVGBytes.
std::string renderAvatarSVG(const AvatarConfig& avatar, int size);
std::string renderAvatarSVGInline(const AvatarConfig& avatar, int size);

// The longest drawing renderAvatarSVG makes, at the sizes the pages use (up to 80): a stored
// snapshot longer than this was not drawn by it.
inline constexpr size_t MaxAvatarSVGBytes = 2048;

// Whether every field of `avatar` is empty or a value the registration wizard draws: shape
// "circle", colours "#rrggbb", expression "neutre", eyes, mouth and accessory from their lists.
bool AvatarFromWizard(const AvatarConfig& avatar);

// The wallet pages' menu; `active` is "dashboard", "send", "receive", "history" or "profile".
std::string walletSidebar(const User& user, const std::string& active);

// " active" when the names are equal, else "".
std::string activeClass(std::string_view nav, std::string_view active);

// The site mark, `size` pixels square; the header uses logoBRV(32).
std::string logoSVG(int size);
std::string logoBRV(int size);

// An address as the sidebar shows it: longer than 22 bytes, its first 10, "..." and last 8.
std::string sidebarAddress(const std::string& address);

}  // namespace brv
