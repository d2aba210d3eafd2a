// Keeps the README's picture, doc/race-start.svg, honest: the screens it
// animates show the lines the built program prints, in its order, bold and
// in the blue and red it asks for. The expected lines come from a run of the
// program, so a change to its texts or colours makes the picture stale here
// until doc/record remakes it.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"

namespace {

// The picture's theme is fixed by doc/record (svg-term's default colours);
// its color4 and color1 are what it shows for SGR 34 and 31.
constexpr std::string_view kThemeBlue = "#71bef2";
constexpr std::string_view kThemeRed = "#e88388";

// svg-term places a character cell every 0.6 font sizes along a line.
constexpr double kCellWidthPerFontSize = 0.6;

// A line as a screen shows it.
struct ShownLine {
  std::string text;
  std::string fill;  // "#rrggbb"
  bool bold = false;
  bool operator==(const ShownLine&) const = default;
};
void PrintTo(const ShownLine& line, std::ostream* os) {
  *os << '"' << line.text << "\" " << line.fill << (line.bold ? " bold" : "");
}

// The program's lines in the picture's colours. Its output, forced into
// colour, is one SGR sequence, the text and a reset per line.
std::vector<ShownLine> program_lines() {
  RunOptions options;
  options.env.push_back("CLICOLOR_FORCE=1");
  const RunResult result = run_program(options);
  if (!result.exited || result.status != 0 || !result.err.empty()) {
    throw std::runtime_error("the program's run failed: " + result.err);
  }
  std::vector<ShownLine> lines;
  std::istringstream out(result.out);
  for (std::string bytes; std::getline(out, bytes);) {
    ShownLine line;
    int colour = 0;
    for (std::size_t i = 0; i < bytes.size();) {
      if (bytes.compare(i, 2, "\x1b[") != 0) {
        line.text += bytes[i++];
        continue;
      }
      const std::size_t end = bytes.find('m', i);
      if (end == std::string::npos) {
        throw std::runtime_error("unterminated SGR sequence in " + bytes);
      }
      std::istringstream params(bytes.substr(i + 2, end - i - 2));
      for (std::string param; std::getline(params, param, ';');) {
        const int value = param.empty() ? 0 : std::stoi(param);
        if (value == 1 && line.text.empty()) line.bold = true;
        if (value >= 30 && value <= 37 && line.text.empty()) colour = value;
      }
      i = end + 1;
    }
    if (colour == 34) {
      line.fill = kThemeBlue;
    } else if (colour == 31) {
      line.fill = kThemeRed;
    } else {
      throw std::runtime_error("no picture colour for SGR " +
                               std::to_string(colour) + " in " + bytes);
    }
    lines.push_back(line);
  }
  return lines;
}

// All character data of an element's own, CDATA sections included.
std::string text_of(const pugi::xml_node& e) {
  std::string text;
  for (const pugi::xml_node& child : e.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// "#abc", "#AABBCC" or "rgb(1, 2, 3)" as "#rrggbb".
std::string normal_colour(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (value.size() == 4 && value[0] == '#') {
    return {'#', value[1], value[1], value[2], value[2], value[3], value[3]};
  }
  int r = 0, g = 0, b = 0;
  if (std::sscanf(value.c_str(), "rgb(%d ,%d ,%d )", &r, &g, &b) == 3) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", r, g, b);
    return hex;
  }
  return value;
}

using Declarations = std::map<std::string, std::string>;

std::string trimmed(std::string s) {
  s.erase(0, s.find_first_not_of(" \t\n"));
  s.erase(s.find_last_not_of(" \t\n") + 1);
  return s;
}

// "name:value;name:value" into `into`, later names replacing earlier ones.
void add_declarations(std::string_view block, Declarations& into) {
  std::istringstream list{std::string(block)};
  for (std::string declaration; std::getline(list, declaration, ';');) {
    const std::size_t colon = declaration.find(':');
    if (colon == std::string::npos) continue;
    into[trimmed(declaration.substr(0, colon))] =
        trimmed(declaration.substr(colon + 1));
  }
}

// The picture's style sheet, as svgo writes it: rules whose selectors are
// single classes, and @-blocks (the keyframes) that style no text.
struct StyleSheet {
  struct Rule {
    std::vector<std::string> classes;
    std::string declarations;
  };
  std::vector<Rule> rules;

  explicit StyleSheet(std::string_view css) {
    std::size_t at = 0;
    while ((at = css.find_first_not_of(" \t\n", at)) !=
           std::string_view::npos) {
      const std::size_t open = css.find('{', at);
      if (open == std::string_view::npos) break;
      if (css[at] == '@') {
        int depth = 0;
        std::size_t i = open;
        do {
          if (css[i] == '{') ++depth;
          if (css[i] == '}') --depth;
          ++i;
        } while (depth > 0 && i < css.size());
        at = i;
        continue;
      }
      const std::size_t close = css.find('}', open);
      if (close == std::string_view::npos) {
        throw std::runtime_error("unclosed CSS rule");
      }
      Rule rule;
      std::istringstream selectors{std::string(css.substr(at, open - at))};
      for (std::string selector; std::getline(selectors, selector, ',');) {
        selector = trimmed(selector);
        if (selector.starts_with('.')) {
          rule.classes.push_back(selector.substr(1));
        }
      }
      rule.declarations = std::string(css.substr(open + 1, close - open - 1));
      rules.push_back(rule);
      at = close + 1;
    }
  }

  // An element's own style: presentation attributes, then the rules in
  // sheet order, then its style attribute.
  Declarations style_of(const pugi::xml_node& e) const {
    Declarations style;
    for (const char* key : {"fill", "font-weight"}) {
      if (*e.attribute(key).value() != '\0') {
        style[key] = e.attribute(key).value();
      }
    }
    std::istringstream names(e.attribute("class").value());
    const std::vector<std::string> classes{
        std::istream_iterator<std::string>(names), {}};
    for (const Rule& rule : rules) {
      for (const std::string& c : rule.classes) {
        if (std::find(classes.begin(), classes.end(), c) != classes.end()) {
          add_declarations(rule.declarations, style);
          break;
        }
      }
    }
    add_declarations(e.attribute("style").value(), style);
    return style;
  }
};

// The elements called `name` in `e`'s tree, `e` included, in document
// order.
void collect(const pugi::xml_node& e, std::string_view name,
             std::vector<pugi::xml_node>& found) {
  if (e.name() == name) found.push_back(e);
  for (const pugi::xml_node& child : e.children()) {
    collect(child, name, found);
  }
}

// A word as svg-term placed it, at a position in user units.
struct Word {
  double x;
  double y;
  std::string text;
  std::string fill;
  bool bold;
};

class Picture {
 public:
  explicit Picture(const std::string& path) {
    const pugi::xml_parse_result parsed = document_.load_file(path.c_str());
    if (!parsed) {
      throw std::runtime_error("cannot read " + path + ": " +
                               parsed.description() + " at byte " +
                               std::to_string(parsed.offset));
    }
    const pugi::xml_node root = document_.document_element();

    std::vector<pugi::xml_node> found;
    collect(root, "style", found);
    std::string css;
    for (const pugi::xml_node& style : found) css += text_of(style);
    sheet_ = std::make_unique<StyleSheet>(css);

    found.clear();
    collect(root, "symbol", found);
    for (const pugi::xml_node& symbol : found) {
      symbols_[symbol.attribute("id").value()] = symbol;
    }

    found.clear();
    collect(root, "g", found);
    for (const pugi::xml_node& g : found) {
      if (*g.attribute("font-size").value() != '\0') {
        font_size_ = g.attribute("font-size").as_double();
      }
      if (std::string_view(g.attribute("style").value()).find("animation") ==
          std::string_view::npos) {
        continue;
      }
      // The animated group holds one reel: a row of frames, one per screen,
      // slid past the view in the order of their x.
      for (const pugi::xml_node& reel : g.children()) {
        for (const pugi::xml_node& frame : reel.children("svg")) {
          frames_.push_back(frame);
        }
      }
    }
    std::stable_sort(frames_.begin(), frames_.end(),
                     [](const pugi::xml_node& a, const pugi::xml_node& b) {
                       return a.attribute("x").as_double() <
                              b.attribute("x").as_double();
                     });
    if (font_size_ <= 0) throw std::runtime_error("no font size in " + path);
  }

  std::size_t frame_count() const { return frames_.size(); }

  // The non-blank lines of one screen, top to bottom.
  std::vector<ShownLine> screen(std::size_t frame) const {
    std::vector<Word> words;
    add_words(frames_.at(frame), 0, 0, words);
    std::map<long, std::vector<Word>> rows;  // by y in thousandths
    for (const Word& word : words) {
      rows[std::lround(word.y * 1000)].push_back(word);
    }
    const double cell = font_size_ * kCellWidthPerFontSize;
    std::vector<ShownLine> lines;
    for (const auto& [y, row] : rows) {
      ShownLine line{"", row.front().fill, row.front().bold};
      for (const Word& word : row) {
        const auto column =
            static_cast<std::size_t>(std::lround(word.x / cell));
        if (line.text.size() < column + word.text.size()) {
          line.text.resize(column + word.text.size(), ' ');
        }
        line.text.replace(column, word.text.size(), word.text);
        // The program styles a line as a whole; a word styled apart leaves
        // the line with a fill that no expected line has.
        if (word.fill != row.front().fill || word.bold != row.front().bold) {
          line.fill = "mixed";
        }
      }
      lines.push_back(line);
    }
    return lines;
  }

 private:
  void add_words(const pugi::xml_node& e, double dx, double dy,
                 std::vector<Word>& words) const {
    for (const pugi::xml_node& child : e.children()) {
      const double x = dx + child.attribute("x").as_double();
      const double y = dy + child.attribute("y").as_double();
      if (child.name() == std::string_view("text")) {
        const Declarations style = sheet_->style_of(child);
        auto weight = style.find("font-weight");
        auto fill = style.find("fill");
        words.push_back({x, y, text_of(child),
                         fill == style.end() ? "" : normal_colour(fill->second),
                         weight != style.end() && (weight->second == "bold" ||
                                                   weight->second == "700")});
      } else if (child.name() == std::string_view("use")) {
        std::string href = child.attribute("xlink:href").value();
        if (href.empty()) href = child.attribute("href").value();
        auto symbol = symbols_.find(href.substr(1));
        if (symbol == symbols_.end()) {
          throw std::runtime_error("no symbol " + href);
        }
        add_words(symbol->second, x, y, words);
      }
    }
  }

  pugi::xml_document document_;
  std::unique_ptr<StyleSheet> sheet_;
  std::map<std::string, pugi::xml_node> symbols_;
  std::vector<pugi::xml_node> frames_;
  double font_size_ = 0;
};

const std::vector<ShownLine>& expected_lines() {
  static const std::vector<ShownLine> lines = program_lines();
  return lines;
}

TEST(Picture, FinalScreenShowsTheProgramsLinesInItsColours) {
  const Picture picture(RACE_START_PICTURE);
  ASSERT_GT(picture.frame_count(), 0u);
  ASSERT_EQ(expected_lines().size(), 7u);
  EXPECT_EQ(picture.screen(picture.frame_count() - 1), expected_lines());
}

// The animation starts on an empty screen and only ever adds the program's
// next lines, so every screen in it is a beginning of the run's output.
TEST(Picture, LinesAppearInTheProgramsOrder) {
  const Picture picture(RACE_START_PICTURE);
  const std::vector<ShownLine>& expected = expected_lines();
  ASSERT_GT(picture.frame_count(), 1u);
  EXPECT_EQ(picture.screen(0), std::vector<ShownLine>{});
  std::size_t shown = 0;
  for (std::size_t frame = 0; frame < picture.frame_count(); ++frame) {
    const std::vector<ShownLine> screen = picture.screen(frame);
    ASSERT_LE(screen.size(), expected.size()) << "frame " << frame;
    EXPECT_GE(screen.size(), shown) << "frame " << frame << " lost lines";
    shown = screen.size();
    EXPECT_EQ(screen, std::vector<ShownLine>(expected.begin(),
                                             expected.begin() + shown))
        << "frame " << frame;
  }
  EXPECT_EQ(shown, expected.size());
}

}  // namespace
