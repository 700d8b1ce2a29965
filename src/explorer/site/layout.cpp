/*
 * Builds the HTML around the site's pages, the wallet's side menu and the avatar drawings. `page`
 * and `walletSidebar` each fill a `TemplateValues` and pass it to `RenderTemplate`; both get their
 * avatar from `renderAvatarSVG`, which narrows the stored fields to known values before they name
 * template keys. `AvatarFromWizard` judges the same fields without drawing, and is stricter than
 * the drawing code. No state is kept here between calls, so a page depends on its arguments, the
 * templates and the clock that gives the footer year.
 */
#include "explorer/site/layout.h"

#include <cctype>
#include <ctime>
#include <initializer_list>

#include "common/text.h"
#include "web/templates.h"
#include "web/escape.h"

namespace brv {

namespace {

// "#" and six hex digits: the only colours the wizard gives.
bool isColour(const std::string& c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (size_t i = 1; i < c.size(); ++i) {
    // The cast matters: a byte above 0x7f may be a negative `char`, and `isxdigit` is undefined
    // for negative values other than EOF.
    if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
  }
  return true;
}

bool oneOf(const std::string& value, std::initializer_list<std::string_view> list) {
  for (std::string_view v : list) {
    if (value == v) return true;
  }
  return false;
}

// `localtime_r` writes into the caller's own `tm`, so concurrent requests share no buffer. The
// year turns at midnight in the process's time zone.
int currentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

std::string activeClass(std::string_view nav, std::string_view active) {
  return nav == active ? " active" : "";
}

std::string logoSVG(int size) {
  TemplateValues d;
  d.Set("size", std::to_string(size));
  std::string svg = RenderTemplate("logo.svg", d);
  while (!svg.empty() && (svg.back() == '\n' || svg.back() == ' ')) svg.pop_back();
  return svg;
}

std::string logoBRV(int size) { return logoSVG(size); }

// An empty field passes, so an avatar with nothing chosen is accepted. Older expressions such as
// "triste" or "gros_yeux" fail here although `renderAvatarSVG` still draws them.
bool AvatarFromWizard(const AvatarConfig& a) {
  auto allowed = [](const std::string& v, std::initializer_list<std::string_view> list) {
    return v.empty() || oneOf(v, list);
  };
  return allowed(a.Shape, {"circle"}) && (a.BodyColor.empty() || isColour(a.BodyColor)) &&
         (a.BgColor.empty() || isColour(a.BgColor)) && allowed(a.Expression, {"neutre"}) &&
         allowed(a.Eyes, {"normal", "gros", "en_amande", "fermes", "etoile"}) &&
         allowed(a.Mouth, {"neutre", "sourire", "triste", "fou", "mechant"}) &&
         allowed(a.Accessory, {"aucun", "casquette", "chapeau", "couronne", "bandana"});
}

std::string renderAvatarSVG(const AvatarConfig& a, int size) {
  std::string eyes = a.Eyes, mouth = a.Mouth;
  // The expression counts only when both fields are empty. With eyes "gros", no mouth and
  // expression "triste", the expression is ignored and the mouth ends up "neutre".
  if (eyes.empty() && mouth.empty()) {
    // Accounts made before eyes and mouth were chosen apart name one expression for both.
    const std::string& e = a.Expression;
    if (e == "fou") {
      eyes = "gros";
      mouth = "fou";
    } else if (e == "pleure" || e == "triste") {
      mouth = "triste";
    } else if (e == "mechant") {
      mouth = "mechant";
    } else if (e == "sourire") {
      mouth = "sourire";
    } else if (e == "gros_yeux") {
      eyes = "gros";
    }
  }
  // Whatever is not listed, the empty string included, falls back to the default. The names become
  // parts of template keys below, so this leaves five possible eye keys and five mouth keys.
  if (!oneOf(eyes, {"gros", "etoile", "fermes", "en_amande"})) eyes = "normal";
  if (!oneOf(mouth, {"fou", "triste", "sourire", "mechant"})) mouth = "neutre";

  // Face features are painted in the background colour: they read as holes in the head.
  TemplateValues d;
  d.Set("size", std::to_string(size));
  d.Set("body", isColour(a.BodyColor) ? a.BodyColor : "#00e85a");
  d.Set("bg", isColour(a.BgColor) ? a.BgColor : "#1a2a1e");
  d.Set("eyes_" + eyes, true);
  d.Set("mouth_" + mouth, true);
  // "aucun", an empty value and an unknown one all set no accessory key.
  if (oneOf(a.Accessory, {"bandana", "chapeau", "couronne", "casquette"})) {
    d.Set("accessory_" + a.Accessory, true);
  }
  // The template keeps one element per line for its reader; the drawing is one line.
  std::string svg = RenderTemplate("avatar.svg", d);
  std::erase(svg, '\n');
  return svg;
}

std::string renderAvatarSVGInline(const AvatarConfig& avatar, int size) {
  return renderAvatarSVG(avatar, size);
}

// Cutting shortens the text even just past the limit: an ASCII address of 22 bytes is returned
// whole, one of 23 becomes 10 + 3 + 8 = 21.
std::string sidebarAddress(const std::string& address) {
  if (address.size() <= 22) return address;
  return Utf8Prefix(address, 10) + "..." + Utf8Suffix(address, 8);
}

std::string walletSidebar(const User& user, const std::string& active) {
  TemplateValues d;
  d.Set("avatar", renderAvatarSVG(user.Avatar, 52));
  d.Set("pseudo", VisibleFormat(user.Pseudo));
  d.Set("address", VisibleFormat(sidebarAddress(user.Address)));
  // The page names double as key suffixes, so a new menu entry needs the same name here, in the
  // template and in the caller's `active`. A name outside the list highlights nothing.
  for (const char* key : {"dashboard", "send", "receive", "history", "profile"}) {
    d.Set(std::string("active_") + key, activeClass(key, active));
  }
  return RenderTemplate("wallet_sidebar.html", d);
}

namespace {

// The search engines' summary of a page: one per part of the site, the page's title in front.
std::string descriptionOf(const std::string& title, const std::string& active) {
  // The mining text ignores the title. "explorer" is not tested for: it and any other value get
  // the last text.
  if (active == "mine") {
    return "Minez des BRV depuis votre navigateur : preuve de travail scrypt, sans installation, "
           "ou avec le programme en ligne de commande.";
  }
  if (active == "wallet") {
    return title + " — le portefeuille web Brimvale : solde, envois et réceptions de BRV, profil "
                   "et historique.";
  }
  return title + " — l'explorateur de la blockchain Brimvale (BRV) : blocs, adresses, "
                 "transactions, mineurs et marché en direct.";
}

}  // namespace

std::string page(const std::string& title, const std::string& content, const std::string& active,
                 const User* user) {
  TemplateValues d;
  d.Set("title", title);
  d.Set("description", descriptionOf(title, active));
  d.SetAsset("fonts", "fonts.css");
  d.SetAsset("style", "layout.css");
  d.Set("logo", logoBRV(32));
  d.Set("active_explorer", activeClass("explorer", active));
  d.Set("active_mine", activeClass("mine", active));
  d.Set("user", user != nullptr);
  // For a visitor these three values stay unset, and the "user" flag above tells the template
  // which case it has.
  if (user) {
    d.Set("avatar", renderAvatarSVG(user->Avatar, 28));
    d.Set("pseudo", VisibleFormat(user->Pseudo));
    d.SetAsset("publish", "publish_modal.html");
  }
  // `content` must already be finished markup, with user text in it escaped by whoever built it;
  // the wallet's handlers pass the result of `walletFrame`.
  d.Set("content", content);
  d.Set("year", std::to_string(currentYear()));
  // JSON written raw inside its element: its encoding keeps it there.
  d.Set("site_data", JsonText(json{{"loggedIn", user != nullptr},
                                   {"pseudo", user ? user->Pseudo : std::string()}}));
  d.SetAsset("helpers", "helpers.js");
  d.SetAsset("script", "common.js");
  return RenderTemplate("layout.html", d);
}

}  // namespace brv
