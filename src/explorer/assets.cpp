#include "explorer/assets.h"

#include <map>
#include <memory>

#include "common/text.h"

namespace brv {

namespace {

using Mustache = kainjow::mustache::mustache;

std::string_view withoutFinalBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// The template's text with each {{>piece}} replaced by that asset, so shared pieces (a time, a
// pseudo link) are parsed once with the page rather than on every use.
std::string withPieces(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find("{{>", pos);
    size_t close = open == std::string_view::npos ? open : text.find("}}", open + 3);
    if (close == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    out.append(withoutFinalBreaks(Asset(TrimBlanks(text.substr(open + 3, close - open - 3)))));
    pos = close + 2;
  }
}

struct Parsed {
  Mustache tmpl;
  size_t last_size = 0;  // the last page's length, reserved up front for the next one
};

// Rendering changes a template's state (kainjow's render is not const), so each thread keeps its
// own parsed copies: a page is parsed once per thread, not once per request.
Parsed& parsed(std::string_view name) {
  thread_local std::map<std::string, std::unique_ptr<Parsed>, std::less<>> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    auto p = std::make_unique<Parsed>(Parsed{Mustache(withPieces(Asset(name)))});
    p->tmpl.set_custom_escape([](const std::string& s) { return HtmlEscape(s); });
    it = cache.emplace(std::string(name), std::move(p)).first;
  }
  return *it->second;
}

// The engine's view of the values: the sections entered (innermost last), then the values.
class Context final : public kainjow::mustache::basic_context<std::string> {
 public:
  explicit Context(const TemplateValues& values) : values_(values) {}

  void push(const TemplateData* data) override { stack_.push_back(data); }
  void pop() override { stack_.pop_back(); }

  const TemplateData* get(const std::string& name) const override {
    if (name == ".") return stack_.empty() ? nullptr : stack_.back();
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (const TemplateData* found = (*it)->get(name)) return found;
    }
    return values_.Find(name);
  }

  // Pieces are included when a template is read, never looked up while it renders.
  const TemplateData* get_partial(const std::string&) const override { return nullptr; }

 private:
  const TemplateValues& values_;
  std::vector<const TemplateData*> stack_;
};

// The engine's output stream: straight into one string, without a stream's growing and copying.
struct Sink {
  std::string& out;
  Sink& operator<<(const std::string& s) {
    out += s;
    return *this;
  }
};

}  // namespace

void TemplateValues::Set(std::string name, const std::string& value) {
  Set(std::move(name), TemplateData(value));
}

void TemplateValues::Set(std::string name, bool value) {
  Set(std::move(name), TemplateData(value));
}

void TemplateValues::Set(std::string name, const TemplateList& items) {
  Set(std::move(name), TemplateData(items));
}

void TemplateValues::Set(std::string name, TemplateData value) {
  own_.push_back(std::move(value));
  named_.emplace_back(std::move(name), &own_.back());
}

void TemplateValues::SetAsset(std::string name, std::string_view asset) {
  thread_local std::map<std::string, TemplateData, std::less<>> assets;
  auto it = assets.find(asset);
  if (it == assets.end()) {
    it = assets.emplace(std::string(asset), TemplateData(std::string(withoutFinalBreaks(Asset(asset)))))
             .first;
  }
  named_.emplace_back(std::move(name), &it->second);
}

const TemplateData* TemplateValues::Find(const std::string& name) const {
  // The last value set under a name wins.
  for (auto it = named_.rbegin(); it != named_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return nullptr;
}

std::string RenderTemplate(std::string_view name, const TemplateValues& values) {
  Parsed& p = parsed(name);
  std::string out;
  out.reserve(p.last_size + p.last_size / 8);
  Context ctx(values);
  Sink sink{out};
  p.tmpl.render(ctx, sink);
  p.last_size = out.size();
  return out;
}

}  // namespace brv
