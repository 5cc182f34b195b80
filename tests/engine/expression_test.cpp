// The expression language and the formats, as tables of cases.
#include <gtest/gtest.h>

#include <map>

#include "engine/report/expression.h"
#include "engine/report/format.h"

namespace quorlin::engine {
namespace {

// A row with a few fields, a fixed clock and simple aggregates over 3 rows.
class TableScope : public Scope {
 public:
  // A name the row lacks throws, while the key "empty" is present and holds a Null Value. The two
  // must stay apart: [Empty] + 1 evaluates to Null and shows as "", but [Nope] has to fail with
  // the message that ReportsFaults compares word for word. The error repeats the name as the
  // expression spelled it, not the lowered form used for the search.
  Value field(const std::string& name) const override {
    // The map is built on the first call and shared by every TableScope after that. Its keys must
    // be written in lower case, because the search lowers the requested name first; a key such as
    // "Amount" would never be found.
    static const std::map<std::string, Value> row = {
        {"amount", Value{1250.5}},   {"name", Value{std::string("Birch & Sons")}},
        {"region", Value{std::string("North")}}, {"empty", Value{}},
        {"orderdate", Value{DateValue{serialFromDate(2026, 1, 14)}}}, {"qty", Value{3.0}}};
    auto it = row.find(lowerAscii(name));
    if (it == row.end()) throw ExpressionError("Unknown name [" + name + "].");
    return it->second;
  }
  // The page is fixed at 2 and the page count at 5, two different numbers, so "Page 2 of 5" also
  // shows that [Page] and [Pages] are not swapped.
  Value page() const override { return Value{2.0}; }
  Value pages() const override { return Value{5.0}; }
  // Aggregates answer from the values 10, 20 and 60 and do not evaluate their argument, so
  // Sum([Amount]) is 90 although the row's own Amount is 1250.5. A null arg stands for the star of
  // Count(*) and returns the row count before the switch. A function without a case here yields
  // Null. Avg + Min + Max therefore comes to 30 + 10 + 60 = 100, as the table of cases expects.
  Value aggregate(Aggregate fn, const Expr* arg) const override {
    const double values[] = {10, 20, 60};
    if (!arg) return Value{3.0};
    switch (fn) {
      case Aggregate::Sum: return Value{90.0};
      case Aggregate::Count: return Value{3.0};
      case Aggregate::Avg: return Value{30.0};
      case Aggregate::Min: return Value{values[0]};
      case Aggregate::Max: return Value{values[2]};
      default: return Value{};
    }
  }
  // Half a day past midnight is noon, so Format(Now(), "hh:nn") must give 12:00 while Date shows
  // only 12/18/2026. A fixed clock keeps these cases independent of the day the test runs.
  double now() const override { return serialFromDate(2026, 12, 18) + 0.5; }
};

// Takes an expression through parsing, evaluation and formatting to the text a reader would see.
// Errors of both parsing and evaluation pass through to the caller, which is what lets
// ReportsFaults check both kinds with this one helper.
std::string show(const std::string& expression) {
  return formatValue(evaluate(*parseExpression(expression), TableScope()), "General");
}

// Several cases join results with & so that one row checks more than one rule. Round(2.5) &
// Round(3.5) & Round(1.2345, 2) gives "241.23", which reads as 2, 4 and 1.23: Round takes a half
// to the even neighbour, unlike the formats tested further down.
TEST(Expression, EvaluatesTheLanguage) {
  // Some rows pin down evaluation order. -2 ^ 2 is -4 because the power binds tighter than the
  // minus sign. IIf([Qty] = 3, 1, 1 / 0) is 1 and 3 > 2 Or 1 / 0 is True, so a branch or operand
  // that is not needed must not be evaluated, or both would fail with a division by zero. Null
  // spreads through + but counts as empty text for &. Dates roll over or clamp: month 13 of 2026
  // is January 2027, and a month after January 31 is February 28.
  const std::pair<const char*, const char*> cases[] = {
      {"[Amount]*2", "2501"},
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"-2 ^ 2", "-4"},
      {"7 \\ 2", "3"},
      {"7 Mod 3", "1"},
      {"10 / 4", "2.5"},
      {"[Amount] * 1.5 & \"|\" & .25 * 4 & \"|\" & 1e3", "1875.75|1|1000"},  // literals read alike in every locale
      {"Val(\" 12.5 kg\") & \"|\" & Val(\"-3e2x\") & \"|\" & Val(\"0x1A\") & \"|\" & Val(\"kg\")", "12.5|-300|0|0"},
      {"\"Page \" & [Page] & \" of \" & [Pages]", "Page 2 of 5"},
      {"[Name] & [Empty] & \"!\"", "Birch & Sons!"},
      {"\"a\" + \"b\"", "ab"},
      {"[Empty] + 1", ""},
      {"IIf([Amount] > 1000, \"big\", \"small\")", "big"},
      {"IIf([Empty], \"yes\", \"no\")", "no"},
      {"IIf([Qty] = 0, 0, [Amount] / [Qty])", "416.833333333333"},
      {"IIf([Qty] = 3, 1, 1 / 0)", "1"},
      {"Nz([Empty], \"none\")", "none"},
      {"Nz([Empty])", "0"},
      {"Nz([Region], \"none\")", "North"},
      {"Left([Name], 5)", "Birch"},
      {"Right([Name], 4)", "Sons"},
      {"Mid([Name], 7, 1)", "&"},
      {"Mid([Name], 7)", "& Sons"},
      {"Len([Name])", "12"},
      {"Left(\"Café\", 4)", "Café"},
      {"Len(\"Café\")", "4"},
      {"UCase([Region]) & LCase(\"ABC\")", "NORTHabc"},
      {"Trim(\"  x  \") & \"|\"", "x|"},
      {"InStr([Name], \"sons\")", "9"},
      {"Replace(\"a-b-c\", \"-\", \"+\")", "a+b+c"},
      {"Format([Amount], \"Currency\")", "$1,250.50"},
      {"Format([OrderDate], \"mmmm yyyy\")", "January 2026"},
      {"Format(Date(), \"yyyy-mm-dd\")", "2026-12-18"},
      {"Format(Now(), \"hh:nn\")", "12:00"},
      {"Date", "12/18/2026"},
      {"Year([OrderDate]) & \"/\" & Month([OrderDate]) & \"/\" & Day([OrderDate])", "2026/1/14"},
      {"DateSerial(2026, 13, 1)", "1/1/2027"},
      {"DateAdd(\"m\", 1, #2026-01-31#)", "2/28/2026"},
      {"DateDiff(\"d\", #2026-01-01#, #2026-03-01#)", "59"},
      {"[OrderDate] + 1", "1/15/2026"},
      {"Sum([Amount])", "90"},
      {"Count(*)", "3"},
      {"Avg([Amount]) + Min([Amount]) + Max([Amount])", "100"},
      {"Sum([Amount]) / Count(*)", "30"},
      {"Round(2.5) & Round(3.5) & Round(1.2345, 2)", "241.23"},
      {"Int(-2.5) & \" \" & Fix(-2.5)", "-3 -2"},
      {"[Region] = \"north\"", "True"},
      {"[Region] Like \"N*\"", "True"},
      {"[Region] Like \"S?uth\"", "False"},
      {"[Empty] Is Null And Not [Region] Is Null", "True"},
      {"3 > 2 Or 1 / 0", "True"},
      {"Switch([Qty] = 1, \"one\", [Qty] = 3, \"three\")", "three"},
      {"Choose(2, \"a\", \"b\", \"c\")", "b"},
      {"CStr(12) & CDbl(\"2.5\")", "122.5"},
      {"#2026-02-03#", "2/3/2026"},
      {"\"It\"\"s\"", "It\"s"},
      {"IsNull(Left([Empty], 1)) & IsNull(Year([Empty])) & Val([Empty]) & Format([Empty])", "TrueTrue0"},
      {"Left$([Name], 5) & UCase$(\"x\")", "BirchX"},
  };
  // An expression that throws leaves the loop, so the cases after it are not run; a wrong result
  // is only recorded and the loop goes on.
  for (const auto& [expr, want] : cases) EXPECT_EQ(show(expr), want) << expr;
}

// The text functions count, find and case characters, not bytes, in every
// script; comparisons ignore letter case in every script.
TEST(Expression, TextIsCharacters) {
  // Digits that run together are separate results. "7333" is the lengths 7, 3, 3 and 3: an emoji
  // with its skin tone is one character, and so is an e followed by a combining accent. "42" for
  // the thumbs means the plain thumb is found at position 2, since the toned one before it is a
  // different character. A carriage return and line feed still count as two, giving 4 for
  // "a\r\nb". In Like, a range such as [a-f] takes in É, yet a plain O does not match Ö.
  const std::pair<const char*, const char*> cases[] = {
      {"Mid(\"Café au lait\", InStr(\"Café au lait\", \"au\"))", "au lait"},
      {"InStr(\"Ελληνικά κείμενα\", \"ΚΕΊΜ\")", "10"},
      {"InStr(3, \"абвабв\", \"А\") & InStr(5, \"абвабв\", \"а\") & InStr(9, \"абв\", \"\")", "400"},
      {"InStr(\"東京と大阪\", \"大阪\") & InStr(\"👍🏽👍\", \"👍\")", "42"},
      {"Len(\"Ярослав\") & Len(\"東京都\") & Len(\"👍🏽ok\") & Len(\"e\xCC\x81t\xC3\xA9\")", "7333"},
      {"Len(\"a\r\nb\") & Len(\"🇩🇪🇫🇷\")", "42"},
      {"Left(\"Ödön\", 2) & \"|\" & Right(\"Владимир\", 3) & \"|\" & Mid(\"日本語のテキスト\", 4, 1)", "Öd|мир|の"},
      {"Left(\"🇩🇪🇫🇷\", 1) & \"|\" & Right(\"e\xCC\x81te\xCC\x81\", 2) & \"|\" & Mid(\"Ωμέγα\", 3)", "🇩🇪|te\xCC\x81|έγα"},
      {"UCase(\"élan vital\") & \"|\" & UCase(\"straße\") & \"|\" & UCase(\"алексей\") & \"|\" & UCase(\"東京 i\")",
       "ÉLAN VITAL|STRASSE|АЛЕКСЕЙ|東京 I"},
      {"LCase(\"ÅNGSTRÖM\") & \"|\" & LCase(\"ΟΔΟΣ\") & \"|\" & LCase(\"БОРИС\") & \"|\" & LCase(\"😀 ΑΒ\")",
       "ångström|οδος|борис|😀 αβ"},
      {"Replace(\"Crème brûlée\", \"BRÛLÉE\", \"caramel\")", "Crème caramel"},
      {"Replace(\"👍🏽👍\", \"👍\", \"+\") & \"|\" & Replace(\"ΑβΓβ\", \"Β\", \"-\")", "👍🏽+|Α-Γ-"},
      {"Trim(\"  Ödön \") & \"|\" & LTrim(\" 東京　\") & \"|\" & RTrim(\" Ωμέγα  \") & \"|\"", "Ödön|東京　| Ωμέγα|"},
      {"String(3, \"é\") & String(2, \"日本\")", "ééé日日"},
      {"Format(\"élan\", \">\") & \"|\" & Format(\"Ödön\", \"@@-@@\") & \"|\" & Format(\"ЯРОСЛАВ\", \"<\")",
       "ÉLAN|Öd-ön|ярослав"},
      {"\"é\" Like \"?\"", "True"},
      {"(\"👍🏽\" Like \"?\") & (\"日本\" Like \"??\") & (\"Émile\" Like \"é*\") & (\"Zoë\" Like \"*[ë]\")",
       "TrueTrueTrueTrue"},
      {"(\"Émile\" Like \"[a-f]*\") & (\"Ödön\" Like \"[!a-n]*\") & (\"Борис\" Like \"[а-в]????\") & (\"x9\" Like \"?#\")",
       "TrueTrueTrueTrue"},
      {"(\"Ödön\" Like \"O*\") & (\"ab\" Like \"a*?*b\") & (\"a[\" Like \"a[\") & (\"\" Like \"*\")",
       "FalseFalseFalseTrue"},
      {"(\"Ångström\" = \"ÅNGSTRÖM\") & (\"Ångström\" = \"Angstrom\") & (\"Émile\" < \"Fritz\") & (\"Zoë\" > \"Zoe\")",
       "TrueFalseTrueTrue"},
      {"(\"Ödön\" < \"Otto\") & (\"ΣΟΦΙΑ\" = \"σοφια\") & (\"Алексей\" < \"Борис\") & (\"e\xCC\x81\" = \"É\")",
       "TrueTrueTrueTrue"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(show(expr), want) << expr;
}

// Repeated * must not try every way of splitting the text: these patterns
// take exponential time when each * retries every split on failure.
TEST(Expression, LikeWithManyStarsFinishes) {
  // The quotes are part of the string, because it is pasted into an expression as a text literal.
  // The text itself is 10000 letters long, the whole string 10002 characters.
  const std::string text = "\"" + std::string(10000, 'a') + "\"";
  std::string stars(30, '*'), starred;
  // Builds "*a" thirty times, so each star has a letter to look for and thousands of places to
  // find it. A run of bare stars alone could be collapsed into one and would not test this.
  for (int i = 0; i < 30; ++i) starred += "*a";
  // The patterns ending in b or ?# cannot match a text of nothing but a's, and a failing match is
  // what drives a naive matcher through every split. The two that match make sure the matcher does
  // not simply give up early. No time limit is set, so a return to exponential time shows as a
  // test that does not finish.
  const std::pair<std::string, const char*> cases[] = {
      {text + " Like \"" + stars + "b\"", "False"},
      {text + " Like \"" + stars + "a\"", "True"},
      {text + " Like \"" + starred + "*b\"", "False"},
      {text + " Like \"" + starred + "\"", "True"},
      {text + " Like \"" + starred + "?#\"", "False"},
  };
  // The failure message skips the first 10000 characters, the opening quote and all but one of the
  // a's, so it starts at the last a and shows the pattern in full.
  for (const auto& [expr, want] : cases) EXPECT_EQ(show(expr), want) << expr.substr(10000);
}

TEST(Expression, ReportsFaults) {
  // These must fail in parsing alone, before any scope exists. The last four show that a reference
  // into a subreport needs all three parts, closed brackets, and Report as its middle part; [Form]
  // in that place is refused.
  const char* syntax[] = {"", "1 +", "(1", "Left([Name]", "\"open", "[Amount", "Foo(1)", "Left(1)", "1 2", "Count(*, 1)",
                          "[sub].[Form].[txt]", "[sub].[Report]", "[sub].[Report].", "[sub].[Report].[txt"};
  for (const char* e : syntax) EXPECT_THROW(parseExpression(e), ExpressionError) << e;
  // The texts a control's "#Error" stands for and an import failure shows.
  const std::pair<const char*, const char*> messages[] = {
      {"Foo(1)", "Syntax error at position 1: unknown function 'foo'."},
      {"1 + left(1)", "Syntax error at position 5: function left takes 2 arguments, not 1."},
      {"1 / 0", "Division by zero."},
      {"[Nope]", "Unknown name [Nope]."},
      {"\"abc\" * 2", "Type mismatch in '*'."},
      {"\"abc\" Mod 2", "Type mismatch in 'mod'."},
      {"-\"abc\"", "Type mismatch in negation."},
      {"Year(\"abc\")", "Type mismatch in year."},
      {"Left(\"abc\", -1)", "Invalid procedure call: negative length in left."},
      {"Mid(\"abc\", 0)", "Invalid procedure call: Mid starts at 1."},
      {"CStr([Empty])", "Invalid use of Null in CStr."},
      {"DateSerial(2026, [Empty], 1)", "Invalid use of Null in DateSerial."},
  };
  // Goes through show rather than the parser alone, since faults such as 1 / 0 or an unknown name
  // appear only on evaluation. Positions count from 1: in "1 + left(1)" the l is the fifth
  // character.
  for (const auto& [e, want] : messages) {
    try {
      show(e);
      // Reached only if nothing was thrown. It records the failure without leaving the loop, so
      // the remaining messages are still checked.
      ADD_FAILURE() << e << " did not fail";
    } catch (const ExpressionError& error) {
      EXPECT_EQ(std::string(error.what()), want) << e;
    }
  }
  try {
    parseExpression("1 + ) 2");
    FAIL();
  } catch (const ExpressionError& e) {
    // Only the position is compared here, so the wording for a stray parenthesis may change
    // without touching this test.
    EXPECT_NE(std::string(e.what()).find("position 5"), std::string::npos) << e.what();
  }
}

// These questions are answered from the parsed tree without a scope, so [A] and [B] need no
// values. [Page] is left out of the collected fields because it is a page number, not a column of
// the row, and the fields come in the order they are written.
TEST(Expression, KnowsWhatItUses) {
  EXPECT_TRUE(usesPageNumbers(*parseExpression("\"Page \" & [Page]")));
  EXPECT_FALSE(usesPageNumbers(*parseExpression("[Amount]")));
  EXPECT_TRUE(usesAggregates(*parseExpression("1 + Sum([Amount])")));
  std::vector<std::string> fields;
  collectFields(*parseExpression("IIf([A] > 1, [B], [Page])"), fields);
  EXPECT_EQ(fields, (std::vector<std::string>{"A", "B"}));
  // A subreport's text box, in each spelling, is no field of the row.
  for (const char* e : {"[subOrders].[Report].[txtTotal] * [Rate]", "[subOrders].Report!txtTotal * [Rate]",
                        "[subOrders].[report]![txtTotal]*[Rate]"}) {
    SCOPED_TRACE(e);
    // Fresh lists for each spelling keep one result from hiding a fault in the next.
    std::vector<std::string> rowFields;
    std::vector<std::pair<std::string, std::string>> members;
    collectFields(*parseExpression(e), rowFields);
    collectMembers(*parseExpression(e), members);
    EXPECT_EQ(rowFields, (std::vector<std::string>{"Rate"}));
    // The pair holds the subreport's name and then its text box's, both without brackets,
    // whichever of the dot and ! spellings was used.
    EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{{"subOrders", "txtTotal"}}));
  }
}

TEST(Format, NamedAndCustomFormats) {
  const Value n{1234.5}, neg{-1234.5}, zero{0.0}, frac{0.1234};
  // A date's time is the fraction of its serial: 14:05:09 is 50709 of 86400 seconds, about 0.587.
  // The value without a time below lets General Date be seen leaving the time out.
  const Value date{DateValue{serialFromDate(2026, 1, 4) + (14 * 3600 + 5 * 60 + 9) / 86400.0}};
  const Value day{DateValue{serialFromDate(2026, 1, 4)}};
  struct Case {
    Value v;
    const char* format;
    // -1 leaves the number of places to the format, as in Currency's two; 0 is a real request for
    // none, turning 1234.5 into $1,235.
    int places;
    const char* want;
  };
  // A pattern's sections are for positive, negative, zero and Null values in that order, so
  // "0;-0;0;\"n/a\"" shows n/a for Null, while Currency shows nothing. A value that rounds to zero
  // loses its minus sign: -0.001 as 0.00 is "0.00". Text is converted where it can be, "12.5" to
  // $12.50 and an ISO date to March 5, 2026, and otherwise passes through unchanged.
  const Case cases[] = {
      {n, "", -1, "1234.5"},
      {n, "General Number", -1, "1234.5"},
      {n, "Currency", -1, "$1,234.50"},
      {neg, "Currency", -1, "($1,234.50)"},
      {n, "Currency", 0, "$1,235"},
      {n, "Fixed", -1, "1234.50"},
      {neg, "Fixed", 1, "-1234.5"},
      {n, "Standard", -1, "1,234.50"},
      {Value{1234567.891}, "Standard", 1, "1,234,567.9"},
      {frac, "Percent", -1, "12.34%"},
      {frac, "Percent", 0, "12%"},
      {n, "Scientific", -1, "1.23E+03"},
      {Value{9.999}, "Scientific", -1, "1.00E+01"},  // the carry of rounding moves the point
      {Value{-0.09996}, "Scientific", -1, "-1.00E-01"},
      {Value{9.994}, "Scientific", -1, "9.99E+00"},
      {Value{9.995}, "Scientific", -1, "1.00E+01"},  // a half rounds away from zero, then carries
      // Rounding keeps a large figure's own digits and rounds decimal halves up.
      {Value{40000000000000.0}, "Standard", -1, "40,000,000,000,000.00"},
      {Value{12286367.31}, "Currency", -1, "$12,286,367.31"},
      {Value{2.5}, "0", -1, "3"},
      {Value{-2.5}, "0", -1, "-3"},
      {Value{0.004}, "0.00", -1, "0.00"},
      {Value{999.996}, "#,##0.00", -1, "1,000.00"},
      {Value{5e-324}, "Scientific", -1, "4.94E-324"},  // the smallest double, not inf
      {Value{1e300}, "Scientific", -1, "1.00E+300"},
      // 15 significant digits: past them a double holds binary noise.
      {Value{1e15 + 12286368.31}, "Currency", -1, "$1,000,000,012,286,370.00"},
      {Value{1e15}, "Currency", -1, "$1,000,000,000,000,000.00"},
      {Value{1e13}, "Standard", -1, "10,000,000,000,000.00"},
      {Value{1.005}, "Fixed", -1, "1.01"},
      {Value{0.1 + 0.2}, "0.00000000000000000", -1, "0.30000000000000000"},
      {Value{-1.0}, "Yes/No", -1, "Yes"},
      {Value{0.0}, "True/False", -1, "False"},
      {n, "#,##0.00", -1, "1,234.50"},
      {n, "0", -1, "1235"},
      {Value{0.5}, "#.00", -1, ".50"},
      {Value{7.0}, "000", -1, "007"},
      {neg, "#,##0;(#,##0)", -1, "(1,235)"},
      {zero, "0.0;-0.0;\"nil\"", -1, "nil"},
      {Value{}, "0;-0;0;\"n/a\"", -1, "n/a"},
      {Value{-0.001}, "0.00", -1, "0.00"},
      {n, "\"EUR \"0.00", -1, "EUR 1234.50"},
      {Value{42.0}, "0\\%", -1, "42%"},
      {date, "General Date", -1, "1/4/2026 2:05:09 PM"},
      {day, "General Date", -1, "1/4/2026"},
      {date, "Short Date", -1, "1/4/2026"},
      {date, "Medium Date", -1, "04-Jan-26"},
      {date, "Long Date", -1, "Sunday, January 4, 2026"},
      {date, "Long Time", -1, "2:05:09 PM"},
      {date, "Short Time", -1, "14:05"},
      {date, "dd/mm/yyyy hh:nn:ss", -1, "04/01/2026 14:05:09"},
      {date, "ddd d mmm yy", -1, "Sun 4 Jan 26"},
      {date, "\"Q\"q yyyy", -1, "Q1 2026"},
      {date, "h:nn am/pm", -1, "2:05 pm"},
      {Value{std::string("2026-03-05")}, "mmmm d, yyyy", -1, "March 5, 2026"},
      {Value{std::string("not a date")}, "Short Date", -1, "not a date"},
      {Value{std::string("abc")}, ">", -1, "ABC"},
      {Value{std::string("ABC")}, "<", -1, "abc"},
      {Value{std::string("12.5")}, "Currency", -1, "$12.50"},
      {Value{true}, "Yes/No", -1, "Yes"},
      {Value{0.0}, "On/Off", -1, "Off"},
      {Value{}, "Currency", -1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatValue(c.v, c.format, c.places), c.want) << c.format << " / " << toText(c.v);
}

// Formats are read once and remembered, within a bound: more formats than
// are kept, one format with several numbers of places, and more days than
// are kept each still show their own text.
TEST(Format, RememberedFormatsStayApart) {
  // The number sits inside quotes in the pattern, so it is printed as it stands and only the final
  // 0 formats the 7. Every result carries its own k, so an answer taken from another remembered
  // format would show the wrong number.
  for (int k = 0; k < 600; ++k)
    EXPECT_EQ(formatValue(Value{7.0}, "\"" + std::to_string(k) + ":\"0"), std::to_string(k) + ":7");
  const char* const standard[] = {"1,235", "1,234.6", "1,234.57", "1,234.568"};
  // The second round asks again after all four numbers of places have been used. If entries were
  // remembered by the format's name alone, the places of one call would leak into another.
  for (int round = 0; round < 2; ++round)
    for (int places = 0; places < 4; ++places)
      EXPECT_EQ(formatValue(Value{1234.5678}, "Standard", places), standard[places]);
  const double first = serialFromDate(2000, 1, 1);
  // The texts are dropped, since the loop only fills the memory with days, one a week from 0 to
  // 9996. The checks after it then ask for the first day, which has had the most time to be
  // displaced, and for the last.
  for (int d = 0; d < 10000; d += 7) formatValue(Value{DateValue{first + d}}, "yyyy-mm-dd");
  EXPECT_EQ(formatValue(Value{DateValue{first}}, "yyyy-mm-dd"), "2000-01-01");
  EXPECT_EQ(formatValue(Value{DateValue{first + 9996}}, "yyyy-mm-dd"), "2027-05-15");
  // The same day at noon must not be answered with the midnight text: what is remembered for a day
  // may not include its time.
  EXPECT_EQ(formatValue(Value{DateValue{first + 0.5}}, "yyyy-mm-dd hh:nn"), "2000-01-01 12:00");
}

// Which format texts a control may have: the named formats in any letter
// case, and patterns whose letters are placeholders; a mistyped name is
// refused rather than read as a date pattern.
TEST(Format, NamedFormatsAndPatternsAreToldApart) {
  // An empty answer means the format is accepted. Letters that are not placeholders pass only when
  // quoted or escaped, so in the last row's \W\k ww the first two letters are plain text and ww is
  // a placeholder.
  for (const char* ok : {"", "Currency", "currency", "GENERAL NUMBER", "Euro", "Short Date", "yes/no", "On/Off",
                         "#,##0.00;(#,##0.00);\"-\"", "0.0\" kg\"", "0.00E+00", "dd mmm yyyy", "mmmm yyyy",
                         "hh:nn", "h:nn AM/PM", "h:nn a/p", "\"Q\"q yyyy", ">@", "0\\%", "\\W\\k ww", "$#,##0"})
    EXPECT_EQ(formatProblem(ok), "") << ok;
  EXPECT_TRUE(isNamedFormat("scientific"));
  EXPECT_FALSE(isNamedFormat("0.00"));
  EXPECT_FALSE(isDateFormat("Yes/No"));  // a named format, though its letters would read as a date pattern
  EXPECT_TRUE(isDateFormat("long time"));
  struct Refused {
    const char* format;
    const char* why;
  };
  // The letter named is the first one that is no placeholder. In "Short Date " the S and h can be
  // read as seconds and hours, so the complaint falls on the o; the trailing space is enough to
  // stop it being the named format. "0.0 kg" is close to no name and gets no suggestion.
  const Refused refused[] = {
      {"Currencyy", "\"Currencyy\" is neither a named format nor a custom pattern (did you mean \"Currency\"? "
                    "in a pattern the letter 'C' must be quoted or escaped)"},
      {"Short Date ", "\"Short Date \" is neither a named format nor a custom pattern (did you mean \"Short Date\"? "
                      "in a pattern the letter 'o' must be quoted or escaped)"},
      {"0.0 kg", "\"0.0 kg\" is neither a named format nor a custom pattern (in a pattern the letter 'k' must be "
                 "quoted or escaped)"},
      {"0.0\" kg", "has a quote that is not closed"},
  };
  for (const auto& r : refused) EXPECT_EQ(formatProblem(r.format), r.why) << r.format;
}

TEST(Value, DatesAndComparisons) {
  // Day 0 of the serial numbers is December 30, 1899, and whole days count up from there; noon on
  // day 46036 is 46036.5.
  EXPECT_EQ(serialFromDate(1899, 12, 30), 0);
  EXPECT_EQ(serialFromDate(2026, 1, 14), 46036);
  ASSERT_TRUE(parseIsoDate("2026-01-14 13:30"));
  EXPECT_NEAR(parseIsoDate("2026-01-14 12:00:00")->serial, 46036.5, 1e-9);
  // The parser refuses a day the calendar lacks instead of rolling it into March, and it wants
  // two-digit months and days with nothing after them.
  EXPECT_FALSE(parseIsoDate("2026-02-30"));
  EXPECT_FALSE(parseIsoDate("2026-1-4"));
  EXPECT_FALSE(parseIsoDate("2026-01-14x"));
  // Values of different kinds have an order too: Null comes before numbers, even 0, and numbers
  // before text. Two numbers compare by size, so 2 is before 10, which a comparison of their texts
  // would reverse.
  EXPECT_LT(compareValues(Value{}, Value{0.0}), 0);
  EXPECT_LT(compareValues(Value{2.0}, Value{10.0}), 0);
  EXPECT_EQ(compareValues(Value{std::string("North")}, Value{std::string("NORTH")}), 0);
  EXPECT_LT(compareValues(Value{5.0}, Value{std::string("a")}), 0);
  EXPECT_TRUE(sameName("rptSales", "RPTSALES"));
}

}  // namespace
}  // namespace quorlin::engine
