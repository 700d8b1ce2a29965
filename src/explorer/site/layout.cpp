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
  const std::string bc = isColour(a.BodyColor) ? a.BodyColor : "#00e85a";
  const std::string bg = isColour(a.BgColor) ? a.BgColor : "#1a2a1e";

  std::string eyes = a.Eyes, mouth = a.Mouth;
  if (eyes.empty() && mouth.empty()) {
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
  if (eyes.empty()) eyes = "normal";
  if (mouth.empty()) mouth = "neutre";

  std::string s = std::to_string(size);
  std::string svg = "<svg width=\"" + s + "\" height=\"" + s +
                    "\" viewBox=\"0 0 100 100\" xmlns=\"http://www.w3.org/2000/svg\">";
  svg += "<circle cx=\"50\" cy=\"50\" r=\"50\" fill=\"" + bg + "\"/>";
  svg += "<circle cx=\"50\" cy=\"35\" r=\"20\" fill=\"" + bc + "\"/>";
  svg += "<ellipse cx=\"50\" cy=\"65\" rx=\"18\" ry=\"20\" fill=\"" + bc + "\"/>";

  // Face features are painted in the background colour: they read as holes in the head.
  if (eyes == "gros") {
    svg += "<circle cx=\"43\" cy=\"33\" r=\"6\" fill=\"" + bg + "\"/>";
    svg += "<circle cx=\"57\" cy=\"33\" r=\"6\" fill=\"" + bg + "\"/>";
    svg += "<circle cx=\"44\" cy=\"32\" r=\"2\" fill=\"" + bc + "\"/>";
    svg += "<circle cx=\"58\" cy=\"32\" r=\"2\" fill=\"" + bc + "\"/>";
  } else if (eyes == "etoile") {
    svg += "<text x=\"37\" y=\"38\" font-size=\"10\" fill=\"" + bg + "\">★</text>";
    svg += "<text x=\"51\" y=\"38\" font-size=\"10\" fill=\"" + bg + "\">★</text>";
  } else if (eyes == "fermes") {
    svg += "<line x1=\"40\" y1=\"33\" x2=\"46\" y2=\"33\" stroke=\"" + bg +
           "\" stroke-width=\"2.5\" stroke-linecap=\"round\"/>";
    svg += "<line x1=\"54\" y1=\"33\" x2=\"60\" y2=\"33\" stroke=\"" + bg +
           "\" stroke-width=\"2.5\" stroke-linecap=\"round\"/>";
  } else if (eyes == "en_amande") {
    svg += "<ellipse cx=\"43\" cy=\"33\" rx=\"5\" ry=\"3\" fill=\"" + bg + "\"/>";
    svg += "<ellipse cx=\"57\" cy=\"33\" rx=\"5\" ry=\"3\" fill=\"" + bg + "\"/>";
  } else {
    svg += "<circle cx=\"43\" cy=\"33\" r=\"3.5\" fill=\"" + bg + "\"/>";
    svg += "<circle cx=\"57\" cy=\"33\" r=\"3.5\" fill=\"" + bg + "\"/>";
  }

  auto mouthPath = [&](const char* d) {
    return std::string("<path d=\"") + d + "\" stroke=\"" + bg +
           "\" stroke-width=\"2.5\" fill=\"none\" stroke-linecap=\"round\"/>";
  };
  if (mouth == "fou") {
    svg += mouthPath("M40 42 Q45 50 50 43 Q55 36 60 43");
  } else if (mouth == "triste") {
    svg += mouthPath("M42 46 Q50 39 58 46");
  } else if (mouth == "sourire") {
    svg += mouthPath("M42 41 Q50 48 58 41");
  } else if (mouth == "mechant") {
    svg += mouthPath("M42 44 Q50 48 58 44");
    svg += "<line x1=\"39\" y1=\"29\" x2=\"47\" y2=\"32\" stroke=\"" + bg +
           "\" stroke-width=\"2\" stroke-linecap=\"round\"/>";
    svg += "<line x1=\"61\" y1=\"29\" x2=\"53\" y2=\"32\" stroke=\"" + bg +
           "\" stroke-width=\"2\" stroke-linecap=\"round\"/>";
  } else {
    svg += "<line x1=\"44\" y1=\"43\" x2=\"56\" y2=\"43\" stroke=\"" + bg +
           "\" stroke-width=\"2.5\" stroke-linecap=\"round\"/>";
  }

  const std::string& acc = a.Accessory;
  if (acc == "bandana") {
    svg += "<path d=\"M32 38 Q50 45 68 38\" stroke=\"" + bc +
           "\" stroke-width=\"5\" fill=\"none\" stroke-linecap=\"round\"/>";
  } else if (acc == "chapeau") {
    svg += "<rect x=\"35\" y=\"22\" width=\"30\" height=\"4\" rx=\"2\" fill=\"" + bc + "\"/>";
    svg += "<rect x=\"41\" y=\"10\" width=\"18\" height=\"13\" rx=\"3\" fill=\"" + bc + "\"/>";
  } else if (acc == "couronne") {
    svg += "<polygon points=\"38,22 42,12 50,18 58,12 62,22\" fill=\"#ffd700\" stroke=\"#b8860b\" "
           "stroke-width=\"1\"/>";
  } else if (acc == "casquette") {
    svg += "<rect x=\"36\" y=\"16\" width=\"28\" height=\"6\" rx=\"3\" fill=\"" + bc + "\"/>";
    svg += "<rect x=\"33\" y=\"19\" width=\"34\" height=\"4\" rx=\"2\" fill=\"" + bc + "\"/>";
  }
  svg += "</svg>";
  return svg;
}

std::string renderAvatarSVGInline(const AvatarConfig& avatar, int size) {
  return renderAvatarSVG(avatar, size);
}

std::string sidebarAddress(const std::string& address) {
  if (address.size() <= 22) return address;
  return Utf8Prefix(address, 10) + "..." + Utf8Suffix(address, 8);
}

std::string walletSidebar(const User& user, const std::string& active) {
  TemplateValues d;
  d.Set("avatar", renderAvatarSVG(user.Avatar, 52));
  d.Set("pseudo", VisibleFormat(user.Pseudo));
  d.Set("address", VisibleFormat(sidebarAddress(user.Address)));
  for (const char* key : {"dashboard", "send", "receive", "history", "profile"}) {
    d.Set(std::string("active_") + key, activeClass(key, active));
  }
  return RenderTemplate("wallet_sidebar.html", d);
}

namespace {

// The search engines' summary of a page: one per part of the site, the page's title in front.
std::string descriptionOf(const std::string& title, const std::string& active) {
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
  if (user) {
    d.Set("avatar", renderAvatarSVG(user->Avatar, 28));
    d.Set("pseudo", VisibleFormat(user->Pseudo));
    d.SetAsset("publish", "publish_modal.html");
  }
  d.Set("content", content);
  d.Set("year", std::to_string(currentYear()));
  d.Set("is_logged_in", user ? "true" : "false");
  // A JSON literal inside the script: written raw, its encoding keeps it inside the element.
  d.Set("current_pseudo", ScriptString(user ? user->Pseudo : ""));
  d.SetAsset("script", "common.js");
  return RenderTemplate("layout.html", d);
}

}  // namespace brv
