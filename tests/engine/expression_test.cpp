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
  Value field(const std::string& name) const override {
    static const std::map<std::string, Value> row = {
        {"amount", Value{1250.5}},   {"name", Value{std::string("Birch & Sons")}},
        {"region", Value{std::string("North")}}, {"empty", Value{}},
        {"orderdate", Value{DateValue{serialFromDate(2026, 1, 14)}}}, {"qty", Value{3.0}}};
    auto it = row.find(lowerAscii(name));
    if (it == row.end()) throw ExpressionError("Unknown name [" + name + "].");
    return it->second;
  }
  Value page() const override { return Value{2.0}; }
  Value pages() const override { return Value{5.0}; }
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
  double now() const override { return serialFromDate(2026, 12, 18) + 0.5; }
};

std::string show(const std::string& expression) {
  return formatValue(evaluate(*parseExpression(expression), TableScope()), "General");
}

TEST(Expression, EvaluatesTheLanguage) {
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
  for (const auto& [expr, want] : cases) EXPECT_EQ(show(expr), want) << expr;
}

TEST(Expression, ReportsFaults) {
  const char* syntax[] = {"", "1 +", "(1", "Left([Name]", "\"open", "[Amount", "Foo(1)", "Left(1)", "1 2", "Count(*, 1)"};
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
  for (const auto& [e, want] : messages) {
    try {
      show(e);
      ADD_FAILURE() << e << " did not fail";
    } catch (const ExpressionError& error) {
      EXPECT_EQ(std::string(error.what()), want) << e;
    }
  }
  try {
    parseExpression("1 + ) 2");
    FAIL();
  } catch (const ExpressionError& e) {
    EXPECT_NE(std::string(e.what()).find("position 5"), std::string::npos) << e.what();
  }
}

TEST(Expression, KnowsWhatItUses) {
  EXPECT_TRUE(usesPageNumbers(*parseExpression("\"Page \" & [Page]")));
  EXPECT_FALSE(usesPageNumbers(*parseExpression("[Amount]")));
  EXPECT_TRUE(usesAggregates(*parseExpression("1 + Sum([Amount])")));
  std::vector<std::string> fields;
  collectFields(*parseExpression("IIf([A] > 1, [B], [Page])"), fields);
  EXPECT_EQ(fields, (std::vector<std::string>{"A", "B"}));
}

TEST(Format, NamedAndCustomFormats) {
  const Value n{1234.5}, neg{-1234.5}, zero{0.0}, frac{0.1234};
  const Value date{DateValue{serialFromDate(2026, 1, 4) + (14 * 3600 + 5 * 60 + 9) / 86400.0}};
  const Value day{DateValue{serialFromDate(2026, 1, 4)}};
  struct Case {
    Value v;
    const char* format;
    int places;
    const char* want;
  };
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

TEST(Value, DatesAndComparisons) {
  EXPECT_EQ(serialFromDate(1899, 12, 30), 0);
  EXPECT_EQ(serialFromDate(2026, 1, 14), 46036);
  ASSERT_TRUE(parseIsoDate("2026-01-14 13:30"));
  EXPECT_NEAR(parseIsoDate("2026-01-14 12:00:00")->serial, 46036.5, 1e-9);
  EXPECT_FALSE(parseIsoDate("2026-02-30"));
  EXPECT_FALSE(parseIsoDate("2026-1-4"));
  EXPECT_FALSE(parseIsoDate("2026-01-14x"));
  EXPECT_LT(compareValues(Value{}, Value{0.0}), 0);
  EXPECT_LT(compareValues(Value{2.0}, Value{10.0}), 0);
  EXPECT_EQ(compareValues(Value{std::string("North")}, Value{std::string("NORTH")}), 0);
  EXPECT_LT(compareValues(Value{5.0}, Value{std::string("a")}), 0);
  EXPECT_TRUE(sameName("rptSales", "RPTSALES"));
}

}  // namespace
}  // namespace quorlin::engine
