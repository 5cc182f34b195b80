// engine/report/definition.h: a report definition, read from its JSON document.
//
// A definition is what a report designer writes: the record source, paper,
// margins, sorting and grouping levels and the bands with their controls.
// Sizes and positions are twips (1/1440 inch), relative to the band's top
// left corner inside the margins. docs/reports.md describes the document.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/barcode/barcode.h"
#include "engine/pages/pages.h"
#include "engine/pictures/pictures.h"
#include "engine/report/expression.h"

namespace quorlin::engine {

// A definition document that is not valid: the message names the report and
// the place in the document ("sections.detail.controls[2].left").
class DefinitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ControlType { TextBox, Label, Line, Rectangle, Barcode, Image, Chart, Subreport };
enum class ChartType { Column, Bar, Line, Pie };
enum class RunningSum { No, OverGroup, OverAll };
enum class TextAlign { General, Left, Center, Right };

// A conditional format of a text box: on a row where `expression` is true,
// the settings it names replace the control's own.
struct Condition {
  ExprPtr expression;  // never null
  std::optional<pages::Color> foreColor;
  // Set when the condition names a back colour; nullopt inside for transparent.
  std::optional<std::optional<pages::Color>> backColor;
  std::optional<pages::Font> font;  // the control's font with the condition's settings over it
};

struct Control {
  ControlType type = ControlType::TextBox;
  std::string name;
  int left = 0, top = 0, width = 1440, height = 300;
  std::string caption;        // labels
  std::string controlSource;  // text boxes, barcodes and images: a field name or "=expression"
  ExprPtr expression;         // parsed controlSource; null when it is empty
  std::string format;
  int decimalPlaces = -1;
  pages::Font font;
  pages::Color foreColor;
  std::optional<pages::Color> backColor;
  std::optional<pages::Color> borderColor;
  int borderWidth = 15;
  TextAlign align = TextAlign::General;
  bool canGrow = false, canShrink = false;
  bool visible = true;
  ExprPtr visibleWhen;  // "visible": "=expression": shown on the rows where it is true; null for a fixed setting
  std::vector<Condition> conditions;  // text boxes: the first one true on a row styles it
  bool hideDuplicates = false;
  RunningSum runningSum = RunningSum::No;
  bool slantUp = false;  // lines: from bottom-left to top-right
  barcode::Symbology symbology = barcode::Symbology::Code128;  // barcodes
  // Images: the picture of "picture" or "pictureData", decoded at parse
  // time and shared by every page; null when the controlSource gives it.
  std::shared_ptr<const pages::Picture> picture;
  pictures::SizeMode sizeMode = pictures::SizeMode::Clip;
  // Text boxes and labels: the address the text links to, fixed (checked
  // and encoded by linkTarget) or computed by hyperlinkExpression ("=...").
  std::string hyperlink;
  ExprPtr hyperlinkExpression;
  // Images, charts and barcodes: what the picture shows, for readers that
  // do not see it; empty lets the engine describe it (layout's figureText).
  std::string altText;
  // Charts: the rows come from `rowSource` (a saved query's name or a
  // SELECT), its first column the categories and the others the series;
  // with link fields only the rows whose linkChildFields equal the band
  // row's linkMasterFields (as many of each, bound as parameters).
  // Subreports: the stored report `report` printed over the rows of its
  // record source linked the same way. Whether that report exists, and has
  // the child fields, only the database tells (subreport_items.h).
  ChartType chartType = ChartType::Column;
  std::string rowSource;
  std::string report;
  std::vector<std::string> linkMasterFields, linkChildFields;
  std::vector<ExprPtr> linkMasters;  // linkMasterFields parsed as fields
  std::string place;  // where the control is in its document, for messages
};

enum class ForceNewPage { None, Before, After, BeforeAndAfter };

struct Section {
  bool present = false;
  int height = 0;
  bool canGrow = false, canShrink = false;
  bool keepTogether = true;
  bool visible = true;
  bool repeatSection = false;  // group headers: repeated at the top of a continued page
  ForceNewPage forceNewPage = ForceNewPage::None;
  std::optional<pages::Color> backColor;
  std::vector<Control> controls;
};

enum class GroupOn { EachValue, Prefix, Interval, Year, Quarter, Month, Week, Day };
enum class GroupKeep { No, WholeGroup, WithFirstDetail };

// One sorting and grouping level. Without header and footer it only sorts.
struct GroupLevel {
  std::string source;  // a field name or "=expression"
  ExprPtr expression;
  bool descending = false;
  GroupOn groupOn = GroupOn::EachValue;
  int groupInterval = 1;
  GroupKeep keepTogether = GroupKeep::No;
  Section header, footer;
  // The title of the header's outline entry, a field name or "=expression";
  // null: the text of the header's first text box (see bands.h).
  ExprPtr bookmark;
};

// A value of the request ([P1]..[P10]) as the definition's "parameters"
// describe it, for a page that builds its form from the catalog.
enum class ParameterKind { Text, Number, Date };
struct Parameter {
  std::size_t index = 0;  // 0 for P1 .. 9 for P10
  std::string caption;    // what the form labels it; "P1" when none is given
  ParameterKind kind = ParameterKind::Text;
};
// "text", "number" or "date".
const char* parameterKindName(ParameterKind kind);

struct ReportDefinition {
  std::string name;
  std::string caption;
  std::string author;         // for the PDF's metadata; empty for none
  std::string language;  // the document's language (a BCP 47 tag), for readers that speak it; "" for its locale's
  // PDF/A-2b: the PDF made for archives; unset takes quorlin.conf's default.
  std::optional<bool> pdfA;
  std::string recordSource;   // a table or saved query name, or a SELECT statement
  // The locale its formats print in (locale.h); "" for quorlin.conf's
  // default, else the built-in one.
  std::string locale;
  int paperWidth = 11906, paperHeight = 16838;  // twips, after orientation
  int marginLeft = 1134, marginTop = 1134, marginRight = 1134, marginBottom = 1134;
  std::vector<GroupLevel> groups;
  Section reportHeader, pageHeader, detail, pageFooter, reportFooter;
  // Page header and footer on the pages of the report header and footer.
  bool pageHeaderWithReportHeader = true, pageFooterWithReportHeader = true;
  std::vector<Parameter> parameters;  // in the document's order, each value once
};

// Reads and checks a definition document. Every expression is parsed here,
// and every picture read and decoded, so a stored definition always runs.
// An image's "picture" is a path inside `pictureFolder` (the database's
// folder, pictures::databaseFolder); with no folder it is refused. Throws
// DefinitionError.
ReportDefinition parseDefinition(const nlohmann::json& document, const std::string& pictureFolder = {});
// The same from JSON text; a text that is not JSON is a DefinitionError too,
// and so is one whose arrays and objects nest deeper than
// kMaxDefinitionDepth (named by line and column).
ReportDefinition parseDefinition(const std::string& jsonText, const std::string& pictureFolder = {});

// A definition is a few levels deep; the bound keeps hostile files from
// reaching the stack's end anywhere a document is walked.
inline constexpr int kMaxDefinitionDepth = 64;

// Where the definition texts of named reports are found (the reports that
// subreports print): the text, or nullopt when the finder has none.
using ReportLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Every section of a definition in print order, for checks that visit all.
std::vector<const Section*> allSections(const ReportDefinition& def);

// The request values ([P1]..[P10], 0-based) the definition's expressions
// read, in number order, each once.
std::vector<std::size_t> requestValuesUsed(const ReportDefinition& def);

}  // namespace quorlin::engine
