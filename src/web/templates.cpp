#include "web/templates.h"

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

Mustache parse(const std::string& text) {
  Mustache tmpl(text);
  tmpl.set_custom_escape([](const std::string& s) { return HtmlEscape(s); });
  return tmpl;
}

// A template cut into whole lines: runs of lines without tags, copied as they stand; lines
// holding only {{{name}}}, where the value is copied as it stands; and runs of other lines with
// tags or inside a section, filled by the engine. The engine walks text one blank at a time and
// copies values through a line buffer: giving it only the lines that need it took a fifth off
// the home page's time. Whole lines and whole sections keep its rules on lines holding only a
// section tag.
struct Parsed {
  struct Chunk {
    std::string text;                // lines without tags, or the name of a {{{name}}} line,
    bool raw_line = false;           //   with its line break when it has one
    std::unique_ptr<Mustache> tmpl;  // or lines for the engine
  };
  std::vector<Chunk> chunks;
  size_t last_size = 0;  // the last page's length, reserved up front for the next one

  explicit Parsed(std::string_view text) {
    int depth = 0;  // sections open at the start of the line
    std::string run;
    bool run_has_tags = false;
    auto flush = [&] {
      if (run.empty()) return;
      if (run_has_tags) {
        chunks.push_back({"", false, std::make_unique<Mustache>(parse(run))});
      } else {
        chunks.push_back({std::move(run), false, nullptr});
      }
      run.clear();
    };
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      end = end == std::string_view::npos ? text.size() : end + 1;
      std::string_view line = text.substr(start, end - start);
      start = end;
      std::string_view bare = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
      if (depth == 0 && bare.starts_with("{{{") && bare.ends_with("}}}") &&
          bare.find("{{", 3) == std::string_view::npos) {
        flush();
        std::string name(TrimBlanks(bare.substr(3, bare.size() - 6)));
        if (line.size() != bare.size()) name += '\n';
        chunks.push_back({std::move(name), true, nullptr});
        continue;
      }
      const bool tags = depth > 0 || line.find("{{") != std::string_view::npos;
      for (size_t at = line.find("{{"); at != std::string_view::npos; at = line.find("{{", at + 2)) {
        const char kind = at + 2 < line.size() ? line[at + 2] : '\0';
        if (kind == '#' || kind == '^') ++depth;
        if (kind == '/') --depth;
      }
      if (tags != run_has_tags) flush();
      run_has_tags = tags;
      run.append(line);
    }
    flush();
  }
};

// Rendering changes a template's state (kainjow's render is not const), so each thread keeps its
// own parsed copies: a page is parsed once per thread, not once per request.
Parsed& parsed(std::string_view name) {
  thread_local std::map<std::string, std::unique_ptr<Parsed>, std::less<>> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    it = cache.emplace(std::string(name), std::make_unique<Parsed>(withPieces(Asset(name)))).first;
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

void TemplateValues::Set(std::string name, std::string value) {
  values_.push_back({std::move(name), std::move(value), true});
}

void TemplateValues::Set(std::string name, bool value) {
  Set(std::move(name), TemplateData(value));
}

void TemplateValues::Set(std::string name, const TemplateList& items) {
  Set(std::move(name), TemplateData(items));
}

void TemplateValues::Set(std::string name, TemplateData value) {
  own_.push_back(std::move(value));
  values_.push_back({std::move(name), "", false, &own_.back()});
}

void TemplateValues::SetAsset(std::string name, std::string_view asset) {
  thread_local std::map<std::string, TemplateData, std::less<>> assets;
  auto it = assets.find(asset);
  if (it == assets.end()) {
    it = assets.emplace(std::string(asset), TemplateData(std::string(withoutFinalBreaks(Asset(asset)))))
             .first;
  }
  values_.push_back({std::move(name), "", false, &it->second});
}

const TemplateValues::Value* TemplateValues::lookup(std::string_view name) const {
  for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

const std::string* TemplateValues::FindString(std::string_view name) const {
  const Value* v = lookup(name);
  if (!v) return nullptr;
  if (v->is_text) return &v->text;
  return v->data->is_string() ? &v->data->string_value() : nullptr;
}

const TemplateData* TemplateValues::Find(std::string_view name) const {
  const Value* v = lookup(name);
  if (!v) return nullptr;
  if (!v->data) {
    own_.emplace_back(v->text);
    v->data = &own_.back();
  }
  return v->data;
}

std::string RenderTemplate(std::string_view name, const TemplateValues& values) {
  Parsed& p = parsed(name);
  std::string out;
  out.reserve(p.last_size + p.last_size / 8);
  Context ctx(values);
  Sink sink{out};
  for (Parsed::Chunk& chunk : p.chunks) {
    if (chunk.tmpl) {
      chunk.tmpl->render(ctx, sink);
    } else if (chunk.raw_line) {
      const bool has_break = chunk.text.ends_with('\n');
      const std::string_view key(chunk.text.data(), chunk.text.size() - (has_break ? 1 : 0));
      if (const std::string* value = values.FindString(key)) out += *value;
      if (has_break) out += '\n';
    } else {
      out += chunk.text;
    }
  }
  p.last_size = out.size();
  return out;
}

}  // namespace brv
