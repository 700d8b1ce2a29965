// The template engine every page is filled with, over the page texts, styles and scripts that
// the program embeds when it is built.
#pragma once

#include <kainjow/mustache.hpp>

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brv {

// The content of the embedded file <name>, or "" when there is none. Defined by the program that
// embeds its files (the explorer's generated asset table), not by the frame.
std::string_view Asset(std::string_view name);

// A value inside a template's values: a string, a bool, an object (a list's item), a list.
using TemplateData = kainjow::mustache::data;
using TemplateList = kainjow::mustache::list;

// The values a template is filled with, by name (plain names: no dotted paths). Whether a
// string is inserted as text or as markup is the template's choice ({{x}} or {{{x}}}), not the
// value's. The last value set under a name wins.
class TemplateValues {
 public:
  void Set(std::string name, std::string value);
  void Set(std::string name, const char* value) { Set(std::move(name), std::string(value)); }
  void Set(std::string name, bool value);
  void Set(std::string name, TemplateData value);
  void Set(std::string name, const TemplateList& items);
  // The embedded asset `asset` (a style sheet, a script) without its final blanks and line
  // breaks: shared by every page, never copied.
  void SetAsset(std::string name, std::string_view asset);

  // The string named `name`, or null when there is none.
  const std::string* FindString(std::string_view name) const;
  // The value named `name` as the engine reads it, or null.
  const TemplateData* Find(std::string_view name) const;

 private:
  struct Value {
    std::string name;
    std::string text;                      // a string value, kept as it was given
    bool is_text = false;
    mutable const TemplateData* data = nullptr;  // other values; a string's, once the engine asks
  };
  const Value* lookup(std::string_view name) const;

  std::vector<Value> values_;
  mutable std::deque<TemplateData> own_;  // a deque: the addresses above stay valid as it grows
};

// Fills the embedded template <name>. {{x}} inserts x escaped with HtmlEscape; {{{x}}} inserts it
// as given, only for markup the program made (avatars, page content, embedded styles and
// scripts) and for JSON literals inside scripts. {{>piece}} includes the embedded file <piece> (final
// blanks and line breaks dropped) where it stands, when the template is first read. Inserted
// values are never read as template text.
std::string RenderTemplate(std::string_view name, const TemplateValues& values);

}  // namespace brv
