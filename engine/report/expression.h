// engine/report/expression.h: the expression language of report controls.
//
// Control sources in the office application's style: `=[Amount]*2`,
// `="Page " & [Page] & " of " & [Pages]`, `=Sum([Amount])`, IIf, Nz, Format,
// Left/Right/Mid, Date/Now and friends. Parsing is separate from evaluation
// so a definition is checked once and its expressions run many times.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

// One node of a parsed expression. Immutable once parsed, shared freely.
struct Expr {
  enum class Kind { Literal, Field, Page, Pages, Unary, Binary, Call, Aggregate };
  Kind kind = Kind::Literal;
  Value literal;                // Literal
  std::string name;             // Field: the field name; Call: the function name (lower case)
  std::string op;               // Unary/Binary: "-", "not", "+", "&", "=", "and", ...
  std::vector<ExprPtr> args;    // operands or arguments; an Aggregate's one argument
  engine::Aggregate aggregate = engine::Aggregate::Sum;
  bool countAll = false;        // Count(*)
};

// What an expression sees while it runs: the current row, the page numbers,
// the rows its aggregates range over and the report's clock.
class Scope {
 public:
  virtual ~Scope() = default;
  // The named field of the current row; throws ExpressionError if there is none.
  virtual Value field(const std::string& name) const = 0;
  virtual Value page() const = 0;
  virtual Value pages() const = 0;
  // `fn` over the rows in scope of `arg` (nullptr for Count(*)); Null when
  // there are no values (Count gives 0).
  virtual Value aggregate(Aggregate fn, const Expr* arg) const = 0;
  // The report's "now" as a serial date, so one report shows one time.
  virtual double now() const = 0;
};

// Parses `text` (without the leading "="). Throws ExpressionError with the
// position of the fault.
ExprPtr parseExpression(std::string_view text);

// Evaluates `e` in `scope`. Throws ExpressionError on a runtime fault.
Value evaluate(const Expr& e, const Scope& scope);

// Facts about an expression, for layout to know what an expression needs.
bool usesPageNumbers(const Expr& e);
bool usesAggregates(const Expr& e);
// Every field name referenced outside Page/Pages, in order of appearance.
void collectFields(const Expr& e, std::vector<std::string>& out);

}  // namespace quorlin::engine
