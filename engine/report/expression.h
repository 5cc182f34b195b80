// engine/report/expression.h: the expression language of report controls.
//
// Control sources of Quorlin's reports: `=[Amount]*2`,
// `="Page " & [Page] & " of " & [Pages]`, `=Sum([Amount])`, IIf, Nz, Format,
// Left/Right/Mid, Date/Now and friends. Parsing is separate from evaluation
// so a definition is checked once and its expressions run many times: the
// parser resolves every function name and operator, so evaluation walks the
// tree without looking names up.
//
// Threads: single-threaded, like the whole engine. Parsing and evaluation
// keep no mutable state of their own and a parsed tree never changes, but a
// Scope belongs to its caller and evaluation shares the process locale.
// Locale: number literals and Val() read numbers with decimal.h, the same
// under every locale; texts made from numbers are locale-free as value.h and
// format.h say. Names are read with <cctype>, whose classes for bytes above
// 127 follow LC_CTYPE (none in a UTF-8 or the C locale).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/report/value.h"

namespace quorlin::engine {

// A text that is not a valid expression, or a failure while evaluating one
// (type mismatch, division by zero, unknown function or field).
class ExpressionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Aggregate { Sum, Count, Avg, Min, Max, First, Last };

// The operators of the language. Negate, Not, IsNull and IsNotNull take one
// operand, the others two.
enum class Operator {
  Negate, Not, IsNull, IsNotNull,
  And, Or, Xor,
  Equal, NotEqual, Less, Greater, LessEqual, GreaterEqual, Like,
  Concat, Add, Subtract, Multiply, Divide, IntDivide, Modulo, Power,
};

// A built-in function of the language (defined with its table in
// expression.cpp); a Call node points at the one its name resolved to.
struct Builtin;

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

// One node of a parsed expression. Immutable once parsed, shared freely.
struct Expr {
  enum class Kind { Literal, Field, Member, Page, Pages, Unary, Binary, Call, Aggregate };
  Kind kind = Kind::Literal;
  Value literal;                // Literal
  std::string name;             // Field: the field name; Member: the subreport control's; Call, Aggregate: the function's name in lower case
  std::string member;           // Member: the text box of the subreport's report footer
  Operator op = Operator::Add;  // Unary, Binary
  const Builtin* function = nullptr;  // Call: never null; points into a static table, not owned
  std::vector<ExprPtr> args;    // operands or arguments; an Aggregate's one argument
  engine::Aggregate aggregate = engine::Aggregate::Sum;
  bool countAll = false;        // Count(*)
  int depth = 1;                // levels of the tree from here down; at most kMaxExpressionDepth
};

// How deep a parsed tree may be, and how deeply an expression may nest
// (parentheses, calls, signs, Not). Evaluating and freeing a tree recurse
// over it, so a bound here keeps every input far from the stack's end; a
// deeper expression is a syntax error at the place it passed the bound. A
// chain such as a+b+c+... is as deep as it is long.
inline constexpr int kMaxExpressionDepth = 500;

// The longest text an expression may make, in bytes. A result beyond it is
// an error (the control shows #Error), refused before it is allocated where
// its size is known first (Space, String, &, Replace).
inline constexpr std::size_t kMaxTextBytes = 16 * 1024 * 1024;

// What an expression sees while it runs: the current row, the page numbers,
// the rows its aggregates range over and the report's clock.
class Scope {
 public:
  virtual ~Scope() = default;
  // The named field of the current row; throws ExpressionError if there is none.
  virtual Value field(const std::string& name) const = 0;
  // [control].[Report].[box]: the text box `box` of the report footer of
  // the subreport `control` as it last printed; throws ExpressionError when
  // the scope has no such subreport.
  virtual Value member(const std::string& control, const std::string& box) const {
    throw ExpressionError("Unknown name [" + control + "].[Report].[" + box + "].");
  }
  virtual Value page() const = 0;
  virtual Value pages() const = 0;
  // `fn` over the rows in scope of `arg` (nullptr for Count(*)); Null when
  // there are no values (Count gives 0).
  virtual Value aggregate(Aggregate fn, const Expr* arg) const = 0;
  // The report's "now" as a serial date, so one report shows one time.
  virtual double now() const = 0;
};

// Parses `text` (without the leading "="). Throws ExpressionError with the
// position of the fault; an unknown function or a wrong number of arguments
// is such a fault, so a parsed tree always evaluates its calls, and so is
// nesting deeper than kMaxExpressionDepth.
ExprPtr parseExpression(std::string_view text);

// Evaluates `e` in `scope`. Throws ExpressionError on a runtime fault.
Value evaluate(const Expr& e, const Scope& scope);

// Facts about an expression, for layout to know what an expression needs.
bool usesPageNumbers(const Expr& e);
bool usesAggregates(const Expr& e);
// Every field name referenced outside Page/Pages, in order of appearance.
void collectFields(const Expr& e, std::vector<std::string>& out);
// Every [control].[Report].[box] referenced, as (control, box).
void collectMembers(const Expr& e, std::vector<std::pair<std::string, std::string>>& out);

}  // namespace quorlin::engine
