/*
 * Supplies a built-in sample report as JSON text and stores it in a database under the name
 * rptTest. The text goes through the same parser that reads stored reports before it is saved. The
 * target database must already hold the query qryTest, which gives the report its rows.
 */
#include "engine/app/test_report.h"

#include "engine/data/requester_db.h"
#include "engine/report/definition.h"

namespace quorlin::engine {

// The raw string needs its json delimiter because expressions such as Format(Now(), \"Long
// Date\")" contain a parenthesis followed by a quote, which would end a plain one. The backslashes
// belong to the JSON. A4 is about 11906 twips wide, less 2 x 1134 of margin gives 9638, and the
// last column ends exactly there: 7938 + 1700. Headings and detail boxes share left and width, as
// do Amount and its total, so move them together. Control sources must match qryTest's column
// names. The count reads "1 order" for one row and "0 orders" or "2 orders" otherwise.
std::string testReportDefinition() {
  // A4 with 2 cm margins: 9638 twips of width for the columns.
  return R"json({
  "name": "rptTest",
  "caption": "Quorlin Test Report",
  "recordSource": "qryTest",
  "paper": {"size": "A4", "orientation": "portrait"},
  "margins": {"left": 1134, "top": 1134, "right": 1134, "bottom": 1134},
  "font": {"name": "Arial", "size": 10},
  "grouping": [{"field": "ID"}],
  "reportHeader": {
    "height": 900,
    "controls": [
      {"type": "label", "name": "lblTitle", "left": 0, "top": 0, "width": 9638, "height": 480,
       "caption": "Quorlin Test Report", "font": {"size": 18, "bold": true}, "foreColor": "#1f3864"},
      {"type": "textBox", "name": "txtSubtitle", "left": 0, "top": 500, "width": 9638, "height": 300,
       "controlSource": "=\"Orders in tblTest, printed \" & Format(Now(), \"Long Date\")",
       "font": {"size": 9, "italic": true}, "foreColor": "#595959"}
    ]
  },
  "pageHeader": {
    "height": 420,
    "controls": [
      {"type": "rectangle", "left": 0, "top": 40, "width": 9638, "height": 340, "backColor": "#dde4ee", "borderColor": "transparent"},
      {"type": "label", "name": "lblID", "left": 0, "top": 60, "width": 800, "height": 300, "caption": "ID", "textAlign": "right", "font": {"bold": true}},
      {"type": "label", "name": "lblName", "left": 1000, "top": 60, "width": 3400, "height": 300, "caption": "Name", "font": {"bold": true}},
      {"type": "label", "name": "lblRegion", "left": 4500, "top": 60, "width": 1500, "height": 300, "caption": "Region", "font": {"bold": true}},
      {"type": "label", "name": "lblAmount", "left": 6100, "top": 60, "width": 1700, "height": 300, "caption": "Amount", "textAlign": "right", "font": {"bold": true}},
      {"type": "label", "name": "lblOrderDate", "left": 7938, "top": 60, "width": 1700, "height": 300, "caption": "Order Date", "textAlign": "right", "font": {"bold": true}}
    ]
  },
  "detail": {
    "height": 320,
    "controls": [
      {"type": "textBox", "name": "ID", "left": 0, "top": 10, "width": 800, "height": 300, "controlSource": "ID"},
      {"type": "textBox", "name": "Name", "left": 1000, "top": 10, "width": 3400, "height": 300, "controlSource": "Name", "canGrow": true},
      {"type": "textBox", "name": "Region", "left": 4500, "top": 10, "width": 1500, "height": 300, "controlSource": "Region"},
      {"type": "textBox", "name": "Amount", "left": 6100, "top": 10, "width": 1700, "height": 300, "controlSource": "Amount", "format": "Currency"},
      {"type": "textBox", "name": "OrderDate", "left": 7938, "top": 10, "width": 1700, "height": 300, "controlSource": "OrderDate", "format": "Medium Date"}
    ]
  },
  "reportFooter": {
    "height": 500,
    "controls": [
      {"type": "line", "left": 0, "top": 60, "width": 9638, "height": 0, "borderWidth": 20},
      {"type": "textBox", "name": "txtCount", "left": 1000, "top": 140, "width": 3400, "height": 300,
       "controlSource": "=Count(*) & IIf(Count(*) = 1, \" order\", \" orders\")", "font": {"bold": true}},
      {"type": "label", "name": "lblTotal", "left": 4500, "top": 140, "width": 1500, "height": 300, "caption": "Total", "font": {"bold": true}},
      {"type": "textBox", "name": "txtTotal", "left": 6100, "top": 140, "width": 1700, "height": 300,
       "controlSource": "=Sum([Amount])", "format": "Currency", "font": {"bold": true}}
    ]
  },
  "pageFooter": {
    "height": 440,
    "controls": [
      {"type": "line", "left": 0, "top": 40, "width": 9638, "height": 0, "borderColor": "#808080"},
      {"type": "textBox", "name": "txtPrinted", "left": 0, "top": 100, "width": 4800, "height": 300,
       "controlSource": "=Format(Date(), \"Long Date\")", "font": {"size": 8}, "foreColor": "#595959"},
      {"type": "textBox", "name": "txtPage", "left": 4838, "top": 100, "width": 4800, "height": 300,
       "controlSource": "=\"Page \" & [Page] & \" of \" & [Pages]", "textAlign": "right", "font": {"size": 8}, "foreColor": "#595959"}
    ]
  }
}
)json";
}

// Opens its own connection for the duration of the call. Both checks come before the only write,
// so a failure in either leaves the stored reports as they were.
void installTestReport(const std::string& archiveDbPath) {
  engine::RequesterDatabase db(archiveDbPath);
  // Without the query the report could be stored but would fail each time it was opened, so the
  // missing piece is named at installation.
  if (!db.findView("qryTest"))
    throw std::runtime_error("The database '" + archiveDbPath + "' has no query qryTest for rptTest.");
  const std::string text = testReportDefinition();
  // The result is dropped; the call matters for the exception it throws on a bad definition.
  engine::parseDefinition(text);  // a broken built-in definition must never be stored
  // The name given here is the one callers open the report by, and it matches the "name" inside
  // the JSON; change both together.
  db.saveReport("rptTest", text);
}

}  // namespace quorlin::engine
