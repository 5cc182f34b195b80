/*
 * Turns the JSON text of a report definition into a ReportDefinition, or throws DefinitionError
 * naming the report and the place of the first fault met. The text overload bounds the nesting,
 * parses, and hands the document to the json overload, which works down from document to sections
 * to controls to conditions. A Reader wraps the JSON object at hand, checks its keys and reads its
 * values with their defaults and ranges, while the report's name, the default font and the picture
 * folder are passed down as arguments. Checks that need several parts together, such as controls
 * against the right margin, run once those parts are read. allSections and requestValuesUsed then
 * walk the finished definition.
 */
#include "engine/report/definition.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/report/format.h"
#include "engine/report/locale.h"
#include "engine/report/hyperlink.h"
#include "engine/report/request_values.h"

namespace quorlin::engine {
namespace {

using nlohmann::json;

// Reads one JSON object, naming the place of every fault and refusing keys
// it does not know, so a misspelt "canGrow" is reported, not ignored.
class Reader {
 public:
  // Keeps references to the JSON and to the report's name, so both must outlive the Reader; only
  // the path is its own copy. A caller must not pass a temporary name.
  Reader(const json& j, std::string path, const std::string& report)
      : j_(j), path_(std::move(path)), report_(report) {
    // A list or a plain value is refused here, so the methods below can look up keys without
    // asking again whether this is an object.
    if (!j_.is_object()) fail("must be an object");
  }

  ~Reader() = default;

  // Called right after construction, before values are read, so a misspelt key is reported by its
  // own name rather than as a missing property. A key whose value is null is still checked, though
  // has() treats it as absent.
  void allow(std::initializer_list<const char*> keys) {
    std::set<std::string> known(keys.begin(), keys.end());
    for (auto it = j_.begin(); it != j_.end(); ++it)
      if (!known.count(it.key())) failAt(it.key(), "is not a known property");
  }

  // An explicit null counts as absent: "font": null keeps the inherited font just as leaving the
  // key out does.
  bool has(const char* key) const { return j_.contains(key) && !j_.at(key).is_null(); }
  // For keys already confirmed with has(). On a missing key at() throws the JSON library's own
  // exception, which carries neither the report's name nor the path.
  const json& raw(const char* key) const { return j_.at(key); }
  // The full place of a key for messages: within "grouping[0]" the key "field" gives
  // "grouping[0].field", while in the document itself, whose path is empty, it stays "field".
  std::string at(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

  // An absent key gives `def`, an empty text unless the caller says otherwise, so a caller that
  // must tell "absent" from "empty" has to ask has() first.
  std::string text(const char* key, std::string def = {}) const {
    if (!has(key)) return def;
    if (!j_.at(key).is_string()) failAt(key, "must be a text");
    return j_.at(key).get<std::string>();
  }
  // Both bounds are allowed values. A number with a fraction is accepted and cut toward zero, so
  // 12.7 reads as 12.
  int integer(const char* key, int def, int min = -1000000, int max = 1000000) const {
    if (!has(key)) return def;
    const json& v = j_.at(key);
    if (!v.is_number()) failAt(key, "must be a number");
    double d = v.get<double>();
    // Tested on the double, before the cast: converting a double that does not fit an int is
    // undefined behaviour. It also means -0.5 is refused where the minimum is 0, although it would
    // be cut to 0.
    if (d < min || d > max)
      failAt(key, "must be between " + std::to_string(min) + " and " + std::to_string(max));
    return static_cast<int>(d);
  }
  double real(const char* key, double def, double min, double max) const {
    if (!has(key)) return def;
    if (!j_.at(key).is_number()) failAt(key, "must be a number");
    double d = j_.at(key).get<double>();
    if (d < min || d > max) failAt(key, "is out of range");
    return d;
  }
  bool boolean(const char* key, bool def) const {
    if (!has(key)) return def;
    if (!j_.at(key).is_boolean()) failAt(key, "must be true or false");
    return j_.at(key).get<bool>();
  }
  // Maps a name to its value; E may be an enum or a bool, as "orientation" uses it. The list of
  // names for the message grows during the search, so it is complete exactly when the loop ends
  // without a match.
  template <typename E>
  E choice(const char* key, E def, std::initializer_list<std::pair<const char*, E>> options) const {
    if (!has(key)) return def;
    std::string v = text(key);
    std::string list;
    for (const auto& [name, e] : options) {
      if (sameName(v, name)) return e;
      list += (list.empty() ? "" : ", ") + std::string("\"") + name + "\"";
    }
    failAt(key, "must be one of " + list + ", not \"" + v + "\"");
  }
  // std::nullopt means no colour is painted. It comes from "transparent" or "none", or from a
  // default of std::nullopt when the key is absent.
  std::optional<pages::Color> color(const char* key, std::optional<pages::Color> def) const {
    if (!has(key)) return def;
    std::string v = text(key);
    if (sameName(v, "transparent") || sameName(v, "none")) return std::nullopt;
    unsigned r, g, b;
    char tail;
    // Exactly three conversions must succeed. The length rules out short and long texts, and
    // `tail` catches a last digit that is not hexadecimal: "#12345g" reads 12, 34 and 5, then 'g'
    // lands in `tail`, which makes four and is refused.
    if (v.size() != 7 || std::sscanf(v.c_str(), "#%2x%2x%2x%c", &r, &g, &b, &tail) != 3)
      failAt(key, "must be a colour \"#rrggbb\" or \"transparent\", not \"" + v + "\"");
    return pages::Color{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
  }

  // Faults of the object as a whole, where failAt names one key in it. Both are [[noreturn]],
  // which lets value-returning methods such as choice end in a call to them without a return
  // statement.
  [[noreturn]] void fail(const std::string& what) const {
    throw DefinitionError("Report '" + report_ + "': " + (path_.empty() ? "the document" : path_) + " " + what + ".");
  }
  [[noreturn]] void failAt(const std::string& key, const std::string& what) const {
    throw DefinitionError("Report '" + report_ + "': " + at(key) + " " + what + ".");
  }

 private:
  const json& j_;
  std::string path_;
  const std::string& report_;
};

// Properties left out come from `def`, so fonts inherit step by step: the report's font is the
// default for a control, and the control's for its conditions. {"bold": true} on a control changes
// the weight and keeps the family and size.
pages::Font readFont(const Reader& parent, const char* key, const pages::Font& def, const std::string& report) {
  if (!parent.has(key)) return def;
  Reader r(parent.raw(key), parent.at(key), report);
  r.allow({"name", "size", "bold", "italic", "underline"});
  pages::Font f = def;
  f.family = r.text("name", def.family);
  if (f.family.empty()) r.failAt("name", "must not be empty");
  f.pointSize = r.real("size", def.pointSize, 1, 400);
  f.bold = r.boolean("bold", def.bold);
  f.italic = r.boolean("italic", def.italic);
  f.underline = r.boolean("underline", def.underline);
  return f;
}

// Gives a null pointer for an empty source; callers either take that as "nothing to evaluate" or
// refuse it themselves. A parser fault is rethrown as a DefinitionError carrying the key, so
// ExpressionError does not leave this function.
ExprPtr parseSource(const Reader& r, const char* key, const std::string& source) {
  if (source.empty()) return nullptr;
  try {
    // A bare name is a field; "=..." is an expression.
    if (source[0] == '=') return parseExpression(std::string_view(source).substr(1));
    // The brackets make the whole text one field name, so "Unit Price" becomes [Unit Price] and
    // the space does not split it.
    return parseExpression("[" + source + "]");
  } catch (const ExpressionError& e) {
    r.failAt(key, "is not a valid expression (" + std::string(e.what()) + ")");
  }
}

// A barcode's symbology, from the one table of names engine/barcode keeps.
barcode::Symbology readSymbology(const Reader& r) {
  // Built before the checks because both messages, for a missing and for an unknown symbology,
  // list the names.
  std::string names;
  for (const auto& s : barcode::kSymbologies) names += (names.empty() ? "\"" : ", \"") + std::string(s.name) + "\"";
  if (!r.has("symbology")) r.failAt("symbology", "is missing (" + names + ")");
  const std::string name = r.text("symbology");
  if (const auto s = barcode::symbologyNamed(name)) return *s;
  r.failAt("symbology", "must be one of " + names + ", not \"" + name + "\"");
}

// A text that must be "=expression", parsed.
ExprPtr parseCondition(const Reader& r, const char* key) {
  // An absent key reads as an empty text and is refused by the same test, so parseSource is not
  // reached with an empty source and its null result for one cannot occur here.
  const std::string text = r.text(key);
  if (text.empty() || text[0] != '=') r.failAt(key, "must be an expression beginning with \"=\"");
  return parseSource(r, key, text);
}

// Expects the caller to have seen that "conditions" is present, and `c.font` to be set already,
// since a condition's font fills its gaps from it. The list keeps the order of the document.
std::vector<Condition> readConditions(const Reader& parent, const Control& c, const std::string& report) {
  std::vector<Condition> out;
  const json& list = parent.raw("conditions");
  if (!list.is_array()) parent.failAt("conditions", "must be a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    Reader r(list[i], parent.at("conditions") + "[" + std::to_string(i) + "]", report);
    r.allow({"when", "foreColor", "backColor", "font"});
    if (!r.has("when")) r.failAt("when", "is missing (an expression such as \"=[Amount] < 0\")");
    Condition k;
    k.expression = parseCondition(r, "when");
    if (r.has("foreColor")) k.foreColor = *r.color("foreColor", pages::Color{});
    if (r.has("backColor")) k.backColor = r.color("backColor", std::nullopt);
    if (r.has("font")) k.font = readFont(r, "font", c.font, report);
    // A condition without any effect is treated as a mistake in the definition and refused instead
    // of being stored.
    if (!k.foreColor && !k.backColor && !k.font) r.fail("changes nothing (give foreColor, backColor or font)");
    out.push_back(std::move(k));
  }
  return out;
}

// An image's picture: a file inside the database's folder or base64 in the
// document, decoded now so a bad one is refused with its place.
void readPicture(const Reader& r, Control& c, const std::string& folder) {
  c.sizeMode = r.choice("sizeMode", pictures::SizeMode::Clip,
                        {{"clip", pictures::SizeMode::Clip}, {"stretch", pictures::SizeMode::Stretch},
                         {"zoom", pictures::SizeMode::Zoom}});
  // Each has() adds 0 or 1, so the sum is 1 exactly when one source is given; none and several are
  // refused alike. With "controlSource" nothing is loaded below, as the expression parsed by
  // readControl supplies the picture.
  const int sources = r.has("picture") + r.has("pictureData") + r.has("controlSource");
  if (sources != 1) r.fail("needs one of \"picture\", \"pictureData\" or \"controlSource\"");
  try {
    if (r.has("picture")) {
      // File names are looked up relative to `folder`; a caller that passes an empty one can still
      // use "pictureData" and "controlSource".
      if (folder.empty()) r.failAt("picture", "needs the database's folder to be found in");
      c.picture = pictures::loadPictureFile(folder, r.text("picture"));
    } else if (r.has("pictureData")) {
      auto bytes = pictures::fromBase64(r.text("pictureData"));
      if (!bytes) r.failAt("pictureData", "is not base64 text");
      c.picture = pictures::decodePicture(std::move(*bytes));
    }
  } catch (const pictures::PictureError& e) {
    r.failAt(r.has("picture") ? "picture" : "pictureData", e.what());
  }
}

// An absent key gives an empty list. A text beginning with '=' is refused, so parseSource, when
// readLinks gives it these names, takes each as a field and not as an expression.
std::vector<std::string> readFieldList(const Reader& r, const char* key) {
  std::vector<std::string> out;
  if (!r.has(key)) return out;
  const json& list = r.raw(key);
  if (!list.is_array()) r.failAt(key, "must be a list of field names");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string() || list[i].get<std::string>().empty() || list[i].get<std::string>()[0] == '=')
      r.failAt(std::string(key) + "[" + std::to_string(i) + "]", "must be a field name");
    out.push_back(list[i].get<std::string>());
  }
  return out;
}

// The link of a chart or subreport to its band's row: as many master
// fields (of the band's record source) as child fields (of the rows read).
void readLinks(const Reader& r, Control& c) {
  c.linkMasterFields = readFieldList(r, "linkMasterFields");
  c.linkChildFields = readFieldList(r, "linkChildFields");
  // The shorter list is named as the faulty one: with one master field and two child fields the
  // message places the fault at linkMasterFields. Both lists empty is allowed and means the
  // control is not linked.
  if (c.linkMasterFields.size() != c.linkChildFields.size())
    r.failAt(c.linkMasterFields.size() < c.linkChildFields.size() ? "linkMasterFields" : "linkChildFields",
             "must name as many fields as " +
                 std::string(c.linkMasterFields.size() < c.linkChildFields.size() ? "linkChildFields"
                                                                                   : "linkMasterFields"));
  // linkMasters runs parallel to linkMasterFields, and so to linkChildFields: entry i of each
  // belongs to the same pair.
  for (std::size_t i = 0; i < c.linkMasterFields.size(); ++i)
    c.linkMasters.push_back(parseSource(r, "linkMasterFields", c.linkMasterFields[i]));
}

// A chart's type, rows and link to its band's row. Whether the row source
// exists and has the child fields only the database can tell: layout asks
// it (checkCharts in engine/layout), at import and at every request.
void readChart(const Reader& r, Control& c) {
  if (!r.has("chartType")) r.failAt("chartType", "is missing (\"column\", \"bar\", \"line\" or \"pie\")");
  c.chartType = r.choice("chartType", ChartType::Column,
                         {{"column", ChartType::Column}, {"bar", ChartType::Bar}, {"line", ChartType::Line},
                          {"pie", ChartType::Pie}});
  c.rowSource = r.text("rowSource");
  // One test covers an absent, an empty and a blank row source, since the absent one reads as an
  // empty text and find_first_not_of finds nothing in any of the three.
  if (c.rowSource.find_first_not_of(" \t\r\n") == std::string::npos)
    r.failAt("rowSource", "is missing (a saved query's name or a SELECT statement)");
  readLinks(r, c);
}

// A subreport's report, linked to its band's row as a chart is.
void readSubreport(const Reader& r, Control& c) {
  c.report = r.text("report");
  if (c.report.find_first_not_of(" \t\r\n") == std::string::npos)
    r.failAt("report", "is missing (the name of a stored report)");
  readLinks(r, c);
}

// Reads one entry of a section's "controls". The order of steps matters: the type comes first
// because defaults and permitted keys depend on it, the expression before the barcode check that
// needs it, and the font before the conditions that inherit from it. A property that belongs to
// another type is refused rather than dropped.
Control readControl(const json& j, const std::string& path, const pages::Font& defaultFont,
                    const std::string& report, const std::string& folder) {
  Reader r(j, path, report);
  r.allow({"type", "name", "left", "top", "width", "height", "caption", "controlSource", "format",
           "decimalPlaces", "font", "foreColor", "backColor", "borderColor", "borderWidth", "textAlign",
           "canGrow", "canShrink", "visible", "hideDuplicates", "runningSum", "slant", "symbology", "conditions",
           "picture", "pictureData", "sizeMode", "hyperlink", "chartType", "rowSource", "linkMasterFields",
           "linkChildFields", "report", "altText"});
  Control c;
  // The path is kept with the control, so a fault found after parsing can still be reported by its
  // place in the document.
  c.place = path;
  if (!r.has("type")) r.failAt("type", "is missing (textBox, label, line, rectangle, barcode, image, chart or subreport)");
  // TextBox here only fixes the type of the choice; it is not a working default, because a missing
  // type was refused just above.
  c.type = r.choice("type", ControlType::TextBox,
                    {{"textBox", ControlType::TextBox}, {"label", ControlType::Label},
                     {"line", ControlType::Line}, {"rectangle", ControlType::Rectangle},
                     {"barcode", ControlType::Barcode}, {"image", ControlType::Image},
                     {"chart", ControlType::Chart}, {"subreport", ControlType::Subreport}});
  c.name = r.text("name");
  c.left = r.integer("left", 0, 0, 100000);
  c.top = r.integer("top", 0, 0, 100000);
  // A line's extents default to 0, so one given only a width is horizontal and one given only a
  // height is vertical. Other controls start at 1440 by 300 twips, one inch wide.
  c.width = r.integer("width", c.type == ControlType::Line ? 0 : 1440, 0, 100000);
  c.height = r.integer("height", c.type == ControlType::Line ? 0 : 300, 0, 100000);
  c.caption = r.text("caption");
  c.controlSource = r.text("controlSource");
  // Only these three types evaluate a source. A text box may go without one and then has a null
  // expression, whereas a barcode is refused below.
  if (c.type == ControlType::TextBox || c.type == ControlType::Barcode || c.type == ControlType::Image)
    c.expression = parseSource(r, "controlSource", c.controlSource);
  else if (r.has("controlSource")) r.failAt("controlSource", "belongs to text boxes, barcodes and images only");
  if (c.type == ControlType::Barcode) {
    if (!c.expression) r.failAt("controlSource", "is missing (the field or expression the barcode shows)");
    c.symbology = readSymbology(r);
  } else if (r.has("symbology")) {
    r.failAt("symbology", "belongs to barcodes only");
  }
  // For the other types the three keys are refused by name. The same pattern follows for charts,
  // subreports and the link fields, so a key put on the wrong control is reported.
  if (c.type == ControlType::Image) readPicture(r, c, folder);
  else
    for (const char* key : {"picture", "pictureData", "sizeMode"})
      if (r.has(key)) r.failAt(key, "belongs to images only");
  if (c.type == ControlType::Chart) readChart(r, c);
  else
    for (const char* key : {"chartType", "rowSource"})
      if (r.has(key)) r.failAt(key, "belongs to charts only");
  if (c.type == ControlType::Subreport) readSubreport(r, c);
  else if (r.has("report")) r.failAt("report", "belongs to subreports only");
  if (c.type != ControlType::Chart && c.type != ControlType::Subreport)
    for (const char* key : {"linkMasterFields", "linkChildFields"})
      if (r.has(key)) r.failAt(key, "belongs to charts and subreports only");
  c.format = r.text("format");
  // Refused here, at import, rather than printed as some other figure.
  if (const std::string why = formatProblem(c.format); !why.empty()) r.failAt("format", why);
  // -1, the default, tells "not given" apart from 0, which is a real request for no decimals.
  c.decimalPlaces = r.integer("decimalPlaces", -1, -1, 15);
  c.font = readFont(r, "font", defaultFont, report);
  c.foreColor = *r.color("foreColor", pages::Color{});
  c.backColor = r.color("backColor", std::nullopt);
  // Rectangles and lines get a border colour by default, since they would otherwise show nothing
  // of their outline; the other types have a border only when one is asked for.
  c.borderColor = r.color("borderColor", c.type == ControlType::Rectangle || c.type == ControlType::Line
                                             ? std::optional<pages::Color>(pages::Color{})
                                             : std::nullopt);
  // In twips, of which a point has 20: the default 15 is three quarters of a point, and the
  // maximum 1440 is one inch.
  c.borderWidth = r.integer("borderWidth", 15, 0, 1440);
  c.align = r.choice("textAlign", TextAlign::General,
                     {{"general", TextAlign::General}, {"left", TextAlign::Left},
                      {"center", TextAlign::Center}, {"right", TextAlign::Right}});
  // A subreport grows to hold its rows unless told not to.
  c.canGrow = r.boolean("canGrow", c.type == ControlType::Subreport);
  c.canShrink = r.boolean("canShrink", false);
  // "visible" takes two forms: a text is an expression kept in visibleWhen for later evaluation,
  // and true or false is stored at once. With an expression, `visible` keeps the value a new
  // Control has.
  if (r.has("visible") && r.raw("visible").is_string()) c.visibleWhen = parseCondition(r, "visible");
  else c.visible = r.boolean("visible", true);
  if (r.has("conditions")) {
    if (c.type != ControlType::TextBox) r.failAt("conditions", "belong to text boxes only");
    c.conditions = readConditions(r, c, report);
  }
  c.hideDuplicates = r.boolean("hideDuplicates", false);
  if (r.has("altText") && c.type != ControlType::Image && c.type != ControlType::Chart &&
      c.type != ControlType::Barcode)
    r.failAt("altText", "belongs to images, charts and barcodes only");
  c.altText = r.text("altText");
  c.runningSum = r.choice("runningSum", RunningSum::No,
                          {{"no", RunningSum::No}, {"overGroup", RunningSum::OverGroup}, {"overAll", RunningSum::OverAll}});
  // The direction is kept as a bool, with "up" as true; without the key a line slants down.
  c.slantUp = r.choice("slant", false, {{"down", false}, {"up", true}});
  if (r.has("hyperlink")) {
    if (c.type != ControlType::TextBox && c.type != ControlType::Label)
      r.failAt("hyperlink", "belongs to text boxes and labels only");
    // A text beginning with '=' is parsed here and gives its address later; other text must be an
    // accepted address now. What is stored is the form linkTarget returns, not the text as typed.
    // An empty text leaves the control without a link.
    const std::string link = r.text("hyperlink");
    if (!link.empty() && link[0] == '=') {
      c.hyperlinkExpression = parseSource(r, "hyperlink", link);
    } else if (!link.empty()) {
      const auto target = linkTarget(link);
      if (!target) r.failAt("hyperlink", "must be an http, https or mailto address or an \"=expression\", not \"" + link + "\"");
      c.hyperlink = *target;
    }
  }
  return c;
}

// Reads the section under `key`, or returns one with `present` unset when the key is absent, so
// callers need no check of their own. `groupHeader` is true only for a group level's header and
// permits "repeatSection".
Section readSection(const Reader& parent, const char* key, const pages::Font& font, const std::string& report,
                    bool groupHeader, const std::string& folder) {
  // Decided from the key: a group level's sections are called "header" and "footer" and so do not
  // count as page sections.
  const bool pageSection = std::string_view(key) == "pageHeader" || std::string_view(key) == "pageFooter";
  Section s;
  if (!parent.has(key)) return s;
  Reader r(parent.raw(key), parent.at(key), report);
  r.allow({"height", "canGrow", "canShrink", "keepTogether", "visible", "repeatSection", "forceNewPage",
           "backColor", "controls"});
  s.present = true;
  s.height = r.integer("height", 0, 0, 31680);
  s.canGrow = r.boolean("canGrow", false);
  s.canShrink = r.boolean("canShrink", false);
  s.keepTogether = r.boolean("keepTogether", true);
  s.visible = r.boolean("visible", true);
  s.repeatSection = r.boolean("repeatSection", false);
  // Refused only when set to true; an explicit false is harmless and passes in any section.
  if (s.repeatSection && !groupHeader) r.failAt("repeatSection", "belongs to group headers only");
  s.forceNewPage = r.choice("forceNewPage", ForceNewPage::None,
                            {{"none", ForceNewPage::None}, {"before", ForceNewPage::Before},
                             {"after", ForceNewPage::After}, {"beforeAndAfter", ForceNewPage::BeforeAndAfter}});
  s.backColor = r.color("backColor", std::nullopt);
  if (r.has("controls")) {
    const json& list = r.raw("controls");
    if (!list.is_array()) r.failAt("controls", "must be a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string at = r.at("controls") + "[" + std::to_string(i) + "]";
      s.controls.push_back(readControl(list[i], at, font, report, folder));
      const Control& c = s.controls.back();
      if (c.type == ControlType::Subreport && pageSection)
        throw DefinitionError("Report '" + report + "': " + at +
                              " is a subreport, which prints in the body's sections only, not in \"" + key + "\".");
      // A band's height is settled before its page is known.
      if (c.visibleWhen && !pageSection && usesPageNumbers(*c.visibleWhen))
        throw DefinitionError("Report '" + report + "': " + at +
                              ".visible may use [Page] and [Pages] only in the page header and footer.");
      // A growing control makes its section grow, as in the designer.
      if (c.canGrow) s.canGrow = true;
      // The section is made high enough for its lowest control: with a height of 400, a control at
      // top 200 that is 300 high raises it to 500. The given height is therefore a minimum, and a
      // section without one is as high as its controls need.
      if (c.type != ControlType::Line && c.top + c.height > s.height) s.height = c.top + c.height;
      if (c.type == ControlType::Line && c.top + c.height > s.height) s.height = c.top + c.height;
    }
  }
  return s;
}

// A named paper size in twips (1440 to the inch), upright: the width is the shorter side.
struct Paper {
  const char* name;
  int width, height;
};
// A4 is 210 mm wide, and 210 / 25.4 * 1440 rounds to 11906; Letter is 8.5 inches, 12240. A size
// added here must also be added to the message in parseDefinition that lists the names.
const Paper kPapers[] = {{"A4", 11906, 16838}, {"A3", 16838, 23811}, {"A5", 8391, 11906},
                         {"Letter", 12240, 15840}, {"Legal", 12240, 20160}};

}  // namespace

// Reads the whole document into a definition that is returned only if every check passes; a fault
// throws, so a caller does not get a half-filled one.
ReportDefinition parseDefinition(const json& doc, const std::string& folder) {
  ReportDefinition def;
  // Fetched before the first Reader exists, because messages quote it, even the one for a document
  // that is not an object. The Readers refer to this variable, so it has to live to the end of the
  // function.
  std::string name = doc.is_object() && doc.contains("name") && doc["name"].is_string()
                         ? doc["name"].get<std::string>()
                         : std::string("(unnamed)");
  Reader r(doc, "", name);
  r.allow({"name", "caption", "author", "recordSource", "paper", "margins", "font", "grouping", "reportHeader",
           "pageHeader", "detail", "pageFooter", "reportFooter", "pageHeaderOn", "pageFooterOn", "locale",
           "language", "pdfA", "parameters", "$comment"});
  def.name = r.text("name");
  if (def.name.empty()) r.failAt("name", "is missing");
  def.caption = r.text("caption", def.name);
  def.author = r.text("author");
  def.locale = r.text("locale");
  // An empty answer from localeProblem means the locale is accepted; otherwise the answer is the
  // wording of the fault.
  if (const std::string why = localeProblem(def.locale); !why.empty()) r.failAt("locale", why);
  // A language tag (BCP 47: "en", "de-CH", "zh-Hant-TW"): letters and digits
  // in parts of one to eight; absent, the document takes its locale's.
  def.language = r.text("language");
  // Static, so the pattern is compiled once and shared by later calls. regex_match must cover the
  // whole text: "de-CH" passes as "de" and "-CH", while "en_US" fails at the underscore. An empty
  // text, when given, is refused too.
  static const std::regex languageTag("[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*");
  if (r.has("language") && !std::regex_match(def.language, languageTag))
    r.failAt("language", "is not a language tag such as \"en\", \"de-CH\" or \"zh-Hant-TW\"");
  if (r.has("pdfA")) def.pdfA = r.boolean("pdfA", false);
  def.recordSource = r.text("recordSource");
  if (def.recordSource.empty()) r.failAt("recordSource", "is missing (a table, a query or a SELECT statement)");

  if (r.has("parameters")) {
    if (!r.raw("parameters").is_array()) r.failAt("parameters", "must be a list of {\"value\": \"P1\", \"caption\", \"kind\"}");
    std::size_t i = 0;
    for (const json& one : r.raw("parameters")) {
      Reader q(one, "parameters[" + std::to_string(i++) + "]", name);
      q.allow({"value", "caption", "kind"});
      const std::string value = q.text("value");
      const auto index = requestValueIndex(value);
      if (!index) q.failAt("value", "must name one of the request's values, P1 to P10, not \"" + value + "\"");
      // A request value may be described once only. The index counts from 0 and the names from 1,
      // hence the + 1 here and in the default caption: index 2 is shown as P3.
      for (const Parameter& before : def.parameters)
        if (before.index == *index) q.failAt("value", "names P" + std::to_string(*index + 1) + " a second time");
      Parameter parameter{*index, q.text("caption", "P" + std::to_string(*index + 1)), ParameterKind::Text};
      parameter.kind = q.choice("kind", ParameterKind::Text,
                                {{"text", ParameterKind::Text}, {"number", ParameterKind::Number},
                                 {"date", ParameterKind::Date}});
      def.parameters.push_back(std::move(parameter));
    }
  }

  if (r.has("paper")) {
    Reader p(r.raw("paper"), "paper", name);
    p.allow({"size", "orientation", "width", "height"});
    if (p.has("size")) {
      std::string size = p.text("size");
      bool found = false;
      for (const auto& paper : kPapers)
        if (sameName(size, paper.name)) {
          def.paperWidth = paper.width;
          def.paperHeight = paper.height;
          found = true;
        }
      if (!found) p.failAt("size", "must be A3, A4, A5, Letter or Legal, not \"" + size + "\"");
    }
    // Read after the named size, whose measures are the defaults here, so a "width" or "height"
    // given beside "size" replaces that one side.
    def.paperWidth = p.integer("width", def.paperWidth, 2880, 50000);
    def.paperHeight = p.integer("height", def.paperHeight, 2880, 50000);
    bool landscape = p.choice("orientation", false, {{"portrait", false}, {"landscape", true}});
    // The orientation decides which side is the width, whatever order the sizes came in. A4 with
    // "landscape" turns 11906 by 16838 into 16838 by 11906; a width of 12000 with a height of 8000
    // and no orientation is turned upright to 8000 by 12000.
    if (landscape != (def.paperWidth > def.paperHeight)) std::swap(def.paperWidth, def.paperHeight);
  }
  if (r.has("margins")) {
    Reader m(r.raw("margins"), "margins", name);
    m.allow({"left", "top", "right", "bottom"});
    def.marginLeft = m.integer("left", def.marginLeft, 0, 14400);
    def.marginTop = m.integer("top", def.marginTop, 0, 14400);
    def.marginRight = m.integer("right", def.marginRight, 0, 14400);
    def.marginBottom = m.integer("bottom", def.marginBottom, 0, 14400);
  }
  // At least 720 twips, half an inch, must remain in each direction. This runs after the
  // orientation swap and even without "paper" or "margins", because either one alone can make the
  // other's defaults too large.
  if (def.marginLeft + def.marginRight > def.paperWidth - 720 || def.marginTop + def.marginBottom > def.paperHeight - 720)
    r.failAt("margins", "leave no room on the paper");

  // The default for the controls of the sections read below, so it must be read before them.
  pages::Font font = readFont(r, "font", pages::Font{}, name);
  def.reportHeader = readSection(r, "reportHeader", font, name, false, folder);
  def.pageHeader = readSection(r, "pageHeader", font, name, false, folder);
  def.detail = readSection(r, "detail", font, name, false, folder);
  def.pageFooter = readSection(r, "pageFooter", font, name, false, folder);
  def.reportFooter = readSection(r, "reportFooter", font, name, false, folder);
  auto pageOption = [&](const char* key) {
    return r.choice(key, true, {{"allPages", true}, {"notWithReportHeader", false}});
  };
  def.pageHeaderWithReportHeader = pageOption("pageHeaderOn");
  def.pageFooterWithReportHeader = pageOption("pageFooterOn");

  if (r.has("grouping")) {
    const json& list = r.raw("grouping");
    if (!list.is_array()) r.failAt("grouping", "must be a list");
    if (list.size() > 10) r.failAt("grouping", "may hold at most 10 levels");
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::string path = "grouping[" + std::to_string(i) + "]";
      Reader g(list[i], path, name);
      g.allow({"field", "expression", "order", "groupOn", "groupInterval", "keepTogether", "header", "footer",
               "bookmark"});
      GroupLevel level;
      // Equal answers mean both keys or neither, and exactly one is wanted.
      if (g.has("field") == g.has("expression")) g.fail("needs either \"field\" or \"expression\"");
      level.source = g.has("field") ? g.text("field") : g.text("expression");
      // parseSource takes text without '=' as a field name, so the sign is added to keep an
      // "expression" from being read that way: "[Amount] * 2" is stored as "=[Amount] * 2".
      if (g.has("expression") && (level.source.empty() || level.source[0] != '=')) level.source = "=" + level.source;
      level.expression = parseSource(g, g.has("field") ? "field" : "expression", level.source);
      if (!level.expression) g.fail("has an empty field");
      level.descending = g.choice("order", false, {{"ascending", false}, {"descending", true}});
      level.groupOn = g.choice("groupOn", GroupOn::EachValue,
                               {{"eachValue", GroupOn::EachValue}, {"prefix", GroupOn::Prefix},
                                {"interval", GroupOn::Interval}, {"year", GroupOn::Year},
                                {"quarter", GroupOn::Quarter}, {"month", GroupOn::Month},
                                {"week", GroupOn::Week}, {"day", GroupOn::Day}});
      // The upper bound is given because integer()'s own default stops at 1000000; a thousand
      // million still fits an int.
      level.groupInterval = g.integer("groupInterval", 1, 1, 1000000000);
      level.keepTogether = g.choice("keepTogether", GroupKeep::No,
                                    {{"no", GroupKeep::No}, {"wholeGroup", GroupKeep::WholeGroup},
                                     {"withFirstDetail", GroupKeep::WithFirstDetail}});
      level.header = readSection(g, "header", font, name, true, folder);
      level.footer = readSection(g, "footer", font, name, false, folder);
      if (g.has("bookmark")) {
        if (!level.header.present) g.failAt("bookmark", "needs a header, whose outline entry it titles");
        // Read as other sources are, so it may be a bare field name or an "=expression".
        level.bookmark = parseSource(g, "bookmark", g.text("bookmark"));
        if (!level.bookmark) g.failAt("bookmark", "must not be empty");
      }
      def.groups.push_back(std::move(level));
    }
  }
  // A page header or footer alone is not enough, as they only accompany other content. A group
  // level counts even if it has neither header nor footer.
  if (!def.detail.present && def.groups.empty() && !def.reportHeader.present && !def.reportFooter.present)
    r.fail("has no sections to print");

  // Comes last so that the group levels' sections are covered too. The tolerance of 15 twips lets
  // rounding pass: on A4 with side margins of 1440 the body is 11906 - 2880 = 9026 wide, and a
  // control may reach 9041.
  const int bodyWidth = def.paperWidth - def.marginLeft - def.marginRight;
  for (const Section* s : allSections(def)) {
    for (const Control& c : s->controls)
      if (c.left + c.width > bodyWidth + 15)
        r.fail("has a control" + (c.name.empty() ? std::string() : " '" + c.name + "'") +
               " that reaches past the right margin (" + std::to_string(c.left + c.width) + " twips, the page has " +
               std::to_string(bodyWidth) + ")");
  }
  return def;
}

namespace {

// Refuses text whose arrays and objects nest deeper than the bound, before
// any recursive walk sees it.
void checkNesting(const std::string& text) {
  // The line and column serve the message only and are counted inside strings as well. The column
  // counts bytes, so a character of several bytes moves it by more than one.
  int depth = 0, line = 1, column = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    // Brackets inside a string are text and do not nest. An escaped character is skipped, so the
    // quote in "a\"[" does not end the string early and the bracket after it is not counted.
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      // Nesting exactly as deep as the bound passes; the next opening bracket throws. Unbalanced
      // brackets are not judged here but left to the JSON parser, which reports them.
      if (++depth > kMaxDefinitionDepth)
        throw DefinitionError("The report definition nests deeper than " + std::to_string(kMaxDefinitionDepth) +
                              " levels at line " + std::to_string(line) + ", column " + std::to_string(column) +
                              ".");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

}  // namespace

ReportDefinition parseDefinition(const std::string& jsonText, const std::string& pictureFolder) {
  // Must come before json::parse, since the bound is meant to hold before the document is built.
  checkNesting(jsonText);
  json doc;
  try {
    doc = json::parse(jsonText);
  } catch (const json::parse_error& e) {
    throw DefinitionError(std::string("The report definition is not valid JSON: ") + e.what());
  }
  return parseDefinition(doc, pictureFolder);
}

// Lists the sections from the top of a report to its end, with group footers in reverse so the
// innermost closes first: groups by country and city give country header, city header, detail,
// city footer, country footer. Absent sections are listed too, with `present` unset. The pointers
// lead into `def` and are good only while it lives and its groups are not changed.
std::vector<const Section*> allSections(const ReportDefinition& def) {
  std::vector<const Section*> out{&def.reportHeader, &def.pageHeader};
  for (const auto& g : def.groups) out.push_back(&g.header);
  out.push_back(&def.detail);
  for (auto it = def.groups.rbegin(); it != def.groups.rend(); ++it) out.push_back(&it->footer);
  out.push_back(&def.pageFooter);
  out.push_back(&def.reportFooter);
  return out;
}

// The names are the ones the "kind" property of a parameter accepts. Text leaves the switch and
// shares the final return, so the function has a result for a value outside the enum as well.
const char* parameterKindName(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Number: return "number";
    case ParameterKind::Date: return "date";
    case ParameterKind::Text: break;
  }
  return "text";
}

// Finds the request values that the definition's expressions name as fields and returns their
// 0-based indexes, ascending and without repeats: fields P3, Amount, P1 and P3 give 0 and 2.
std::vector<std::size_t> requestValuesUsed(const ReportDefinition& def) {
  std::vector<std::string> fields;
  const auto collect = [&](const ExprPtr& e) {
    // Most of these expressions are optional and null when not given, so the test here spares each
    // call below its own.
    if (e) collectFields(*e, fields);
  };
  for (const GroupLevel& g : def.groups) {
    collect(g.expression);
    collect(g.bookmark);
  }
  for (const Section* section : allSections(def))
    for (const Control& c : section->controls) {
      collect(c.expression);
      collect(c.visibleWhen);
      collect(c.hyperlinkExpression);
      for (const Condition& condition : c.conditions) collect(condition.expression);
    }
  std::vector<std::size_t> used;
  // A name that requestValueIndex does not know is an ordinary field and is passed over. The
  // linear search for repeats is enough, as a request has only the values P1 to P10.
  for (const std::string& field : fields)
    if (const auto index = requestValueIndex(field); index && std::find(used.begin(), used.end(), *index) == used.end())
      used.push_back(*index);
  std::sort(used.begin(), used.end());
  return used;
}

}  // namespace quorlin::engine
