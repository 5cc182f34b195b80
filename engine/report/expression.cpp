/*
 * Turns the text of a report expression into a tree and computes the tree's value against a Scope.
 * Lexer cuts the text into tokens, and Parser, holding one token at a time, builds Expr nodes
 * through a chain of methods, one for each precedence level. Function names and argument counts
 * are checked against kBuiltins while parsing, so evaluation can follow a stored pointer without
 * looking anything up. evaluate then recurses over the finished tree and asks the Scope for
 * fields, page numbers, aggregates and the clock. Limits on nesting and on text size bound what
 * one expression may consume, and the errors thrown here are ExpressionErrors.
 */
#include "engine/report/expression.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>

#include "decimal/decimal.h"
#include "engine/report/characters.h"
#include "engine/report/format.h"

namespace quorlin::engine {
namespace {

// And, Mod, Like, Is, Null and the other words come out as plain Name tokens; the parser gives
// them meaning by where they stand. A field that shares such a word has to be written in brackets,
// because a Bracket token is not tested as a word.
enum class Tok { End, Number, String, Date, Name, Bracket, Member, Op, LParen, RParen, Comma };

// End is the default kind, so next() can hand back an untouched token at the end of the text. pos
// counts from 1 and serves only the error messages.
struct Token {
  Tok kind = Tok::End;
  std::string text;
  std::string member;  // Member: the text box named after [Report]
  double number = 0;
  std::size_t pos = 0;
};

// Works on a view, so the text must outlive the lexer. The tokens hold copies and do not depend on
// it.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // A subreport's text box, after "[control]": ".[Report].[box]", with
  // "!" allowed before the box and the brackets left out of plain words.
  void memberTail(Token& t) {
    // Expects i_ to stand on the dot and t to hold the control's name already. Errors are reported
    // at t.pos, the start of the whole reference, not at the part that failed.
    ++i_;  // the "."
    const std::string report = nameHere(t.pos);
    if (!sameName(report, "Report")) fail(t.pos, "expected [Report] after [" + t.text + "]");
    if (i_ >= s_.size() || (s_[i_] != '.' && s_[i_] != '!'))
      fail(t.pos, "expected the text box after [" + t.text + "].[Report]");
    ++i_;
    t.member = nameHere(t.pos);
    // nameHere gives "" both for a missing name and for "[]", so this one test refuses both.
    if (t.member.empty()) fail(t.pos, "expected the text box after [" + t.text + "].[Report]");
    t.kind = Tok::Member;
  }

  // A "[name]" or a plain word at the current position; "" when neither.
  std::string nameHere(std::size_t pos) {
    // Everything up to the next "]" is the name, spaces and dots included; a name cannot itself
    // contain "]".
    if (i_ < s_.size() && s_[i_] == '[') {
      const std::size_t e = s_.find(']', i_ + 1);
      if (e == std::string_view::npos) fail(pos, "name without closing ]");
      std::string name(s_.substr(i_ + 1, e - i_ - 1));
      i_ = e + 1;
      return name;
    }
    // When no word character stands here, b equals i_ and the result is empty without moving on.
    // The caller decides whether that is an error.
    const std::size_t b = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    return std::string(s_.substr(b, i_ - b));
  }

  // Gives one token for each call. At the end of the text it returns End again however often it is
  // called, so the parser may look at the end repeatedly.
  Token next() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    Token t;
    t.pos = i_ + 1;
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      // Digits and dots are taken greedily, without counting the dots: "1.2.3" becomes one token
      // and is then refused by the conversion below, with the whole text in the message.
      std::size_t b = i_;
      while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
      // An "e" belongs to the number only when digits follow, with or without a sign. Otherwise
      // the position goes back to the "e": "2e5" is one number, while "2em" gives the number 2 and
      // then the name em.
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        std::size_t save = i_++;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])))
          while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
        else
          i_ = save;
      }
      t.kind = Tok::Number;
      t.text = std::string(s_.substr(b, i_ - b));
      auto n = toNumber(Value{t.text});
      if (!n) fail(t.pos, "malformed number '" + t.text + "'");
      t.number = *n;
      return t;
    }
    if (c == '"' || c == '\'') {
      ++i_;
      t.kind = Tok::String;
      for (;;) {
        if (i_ >= s_.size()) fail(t.pos, "text without closing quote");
        // A doubled quote stands for one quote inside the text, so 'it''s' gives it's. The other
        // kind of quote needs no doubling.
        if (s_[i_] == c) {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == c) {
            t.text += c;
            i_ += 2;
            continue;
          }
          ++i_;
          break;
        }
        t.text += s_[i_++];
      }
      return t;
    }
    if (c == '#') {
      // Only the closing # is looked for here. Whether the text between is a date is settled by
      // the parser, which still has the token's position for the message.
      std::size_t e = s_.find('#', i_ + 1);
      if (e == std::string_view::npos) fail(t.pos, "date without closing #");
      t.kind = Tok::Date;
      t.text = std::string(s_.substr(i_ + 1, e - i_ - 1));
      i_ = e + 1;
      return t;
    }
    if (c == '[') {
      std::size_t e = s_.find(']', i_ + 1);
      if (e == std::string_view::npos) fail(t.pos, "name without closing ]");
      t.kind = Tok::Bracket;
      t.text = std::string(s_.substr(i_ + 1, e - i_ - 1));
      i_ = e + 1;
      // The dot must follow the bracket directly; with a space between, the bracket is taken as a
      // plain field and the dot is then an unexpected character.
      if (i_ < s_.size() && s_[i_] == '.') memberTail(t);
      return t;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t b = i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
      // Format$, Left$, ...: the "$" spellings name the same functions.
      if (i_ < s_.size() && s_[i_] == '$') ++i_;
      t.kind = Tok::Name;
      t.text = std::string(s_.substr(b, i_ - b));
      // The "$" was taken into the token to step over it and is dropped here, so Left$ and Left
      // reach the parser as the same name.
      if (t.text.back() == '$') t.text.pop_back();
      return t;
    }
    ++i_;
    switch (c) {
      case '(': t.kind = Tok::LParen; return t;
      case ')': t.kind = Tok::RParen; return t;
      case ',': t.kind = Tok::Comma; return t;
      case '<':
        // Two-character operators are tried first, or "<=" would split into "<" and "=". Without a
        // second character, control leaves the switch and the single character becomes the
        // operator.
        if (i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '=')) {
          t.text = std::string("<") + s_[i_++];
          t.kind = Tok::Op;
          return t;
        }
        break;
      case '>':
        if (i_ < s_.size() && s_[i_] == '=') {
          ++i_;
          t.text = ">=";
          t.kind = Tok::Op;
          return t;
        }
        break;
      case '&': case '+': case '-': case '*': case '/': case '\\': case '^': case '=':
        break;
      default:
        fail(t.pos, std::string("unexpected character '") + c + "'");
    }
    t.kind = Tok::Op;
    t.text = std::string(1, c);
    return t;
  }

  // Static, so that the parser can report a position it kept from an earlier token. Being
  // noreturn, it lets callers end a branch with it without returning a value.
  [[noreturn]] static void fail(std::size_t pos, const std::string& what) {
    throw ExpressionError("Syntax error at position " + std::to_string(pos) + ": " + what + ".");
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<Value> parseDateLiteral(const std::string& text) {
  // The ISO form is tried first; what it does not take is read with the month in front, as in
  // 3/14/2024.
  if (auto d = parseIsoDate(text)) return Value{*d};
  int m, d, y;
  char tail;
  // The trailing %c detects leftovers: exactly 3 conversions means the text ended after the year,
  // while "3/14/2024x" makes 4 and is refused.
  if (std::sscanf(text.c_str(), "%d/%d/%d%c", &m, &d, &y, &tail) == 3 && m >= 1 && m <= 12 && d >= 1 &&
      d <= 31)
    return Value{DateValue{serialFromDate(y, m, d)}};
  return std::nullopt;
}

// The parser looks here before it looks among the built-in functions. An aggregate becomes a node
// of its own, because the Scope works it out from the argument's tree instead of from one
// evaluated value.
const std::pair<const char*, Aggregate> kAggregates[] = {
    {"sum", Aggregate::Sum}, {"count", Aggregate::Count}, {"avg", Aggregate::Avg}, {"min", Aggregate::Min},
    {"max", Aggregate::Max}, {"first", Aggregate::First}, {"last", Aggregate::Last}};

// From loosest to tightest the levels are Or and Xor, And, Not, comparisons with Like and Is, &, +
// and -, Mod, \, * and /, the sign, and ^. Each method reads its operands with the next tighter
// one, so 10 - 7 Mod 4 is 10 - 3 = 7. A new operator belongs in the method of its level, since its
// place in the chain is its precedence.
class Parser {
 public:
  // Reads the first token at once, so constructing a parser can already throw a syntax error.
  explicit Parser(std::string_view s) : lex_(s) { advance(); }

  ExprPtr parseAll() {
    if (cur_.kind == Tok::End) Lexer::fail(cur_.pos, "empty expression");
    auto e = parseOr();
    // parseOr stops at the first token it cannot use. Without this test "1 2" would quietly be
    // read as 1.
    if (cur_.kind != Tok::End) Lexer::fail(cur_.pos, "unexpected '" + describe(cur_) + "'");
    return e;
  }

 private:
  void advance() { cur_ = lex_.next(); }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::LParen: return "(";
      case Tok::RParen: return ")";
      case Tok::Comma: return ",";
      case Tok::String: return "\"" + t.text + "\"";
      case Tok::Bracket: return "[" + t.text + "]";
      case Tok::Member: return "[" + t.text + "].[Report].[" + t.member + "]";
      default: return t.text;
    }
  }

  bool isWord(const char* w) const { return cur_.kind == Tok::Name && sameName(cur_.text, w); }
  bool isOp(const char* o) const { return cur_.kind == Tok::Op && cur_.text == o; }

  // A node over its arguments, refused when the tree grows too deep.
  ExprPtr bounded(std::shared_ptr<Expr> e) const {
    // A node's depth is one more than that of its deepest argument. The limit matters beyond
    // parsing, because evaluate and the collecting functions recurse over the tree. A long chain
    // such as 1+1+1+... deepens the tree inside a loop, without any recursion of the parser, so
    // Nesting alone would not catch it.
    for (const auto& a : e->args) e->depth = std::max(e->depth, a->depth + 1);
    if (e->depth > kMaxExpressionDepth) tooDeep();
    return e;
  }
  [[noreturn]] void tooDeep() const {
    Lexer::fail(cur_.pos, "the expression is nested deeper than " + std::to_string(kMaxExpressionDepth) + " levels");
  }
  // One level of the parser's own recursion, bounded like the tree.
  class Nesting {
   public:
    explicit Nesting(Parser& p) : p_(p) {
      // Parentheses and a leading plus leave no node behind, so the depth of the tree says nothing
      // about "((((1))))". This count stops such text before it uses up the stack.
      if (++p_.nesting_ > kMaxExpressionDepth) p_.tooDeep();
    }
    // Gives the level back on every way out of the method that opened it, so operands standing
    // side by side do not add up.
    ~Nesting() { --p_.nesting_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    Parser& p_;
  };

  ExprPtr binary(Operator op, ExprPtr a, ExprPtr b) const {
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Kind::Binary;
    e->op = op;
    e->args = {std::move(a), std::move(b)};
    return bounded(std::move(e));
  }
  ExprPtr unary(Operator op, ExprPtr a) const {
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Kind::Unary;
    e->op = op;
    e->args = {std::move(a)};
    return bounded(std::move(e));
  }

  ExprPtr parseOr() {
    // Parenthesised expressions and function arguments both come back in through parseOr, so
    // counting here covers both.
    Nesting level(*this);
    auto e = parseAnd();
    // Or and Xor share one level and group from the left: a Or b Xor c is (a Or b) Xor c.
    while (isWord("or") || isWord("xor")) {
      const Operator op = isWord("or") ? Operator::Or : Operator::Xor;
      advance();
      e = binary(op, e, parseAnd());
    }
    return e;
  }
  ExprPtr parseAnd() {
    auto e = parseNot();
    while (isWord("and")) {
      advance();
      e = binary(Operator::And, e, parseNot());
    }
    return e;
  }
  ExprPtr parseNot() {
    if (isWord("not")) {
      Nesting level(*this);
      advance();
      // The operand is read with parseNot, which allows Not Not x and takes in a whole comparison:
      // Not a = b means Not (a = b). An And after it stays outside.
      return unary(Operator::Not, parseNot());
    }
    return parseCompare();
  }
  ExprPtr parseCompare() {
    auto e = parseConcat();
    // Looping lets comparisons follow one another from the left, so a = b = c compares the result
    // of a = b with c.
    for (;;) {
      if (auto op = comparison()) {
        advance();
        e = binary(*op, e, parseConcat());
      } else if (isWord("like")) {
        advance();
        e = binary(Operator::Like, e, parseConcat());
      } else if (isWord("is")) {
        advance();
        bool negate = false;
        if (isWord("not")) {
          negate = true;
          advance();
        }
        // Is takes nothing but Null or Not Null; it is a test written after its operand and
        // becomes a unary node, not a comparison with a Null value, which would give Null.
        if (!isWord("null")) Lexer::fail(cur_.pos, "Null expected after Is");
        advance();
        e = unary(negate ? Operator::IsNotNull : Operator::IsNull, e);
      } else {
        return e;
      }
    }
  }
  ExprPtr parseConcat() {
    auto e = parseAdd();
    while (isOp("&")) {
      advance();
      e = binary(Operator::Concat, e, parseAdd());
    }
    return e;
  }
  ExprPtr parseAdd() {
    auto e = parseMod();
    // Each round makes the tree so far the left operand, which gives 10 - 3 - 2 = 5 and not 9.
    while (isOp("+") || isOp("-")) {
      const Operator op = isOp("+") ? Operator::Add : Operator::Subtract;
      advance();
      e = binary(op, e, parseMod());
    }
    return e;
  }
  ExprPtr parseMod() {
    auto e = parseIntDiv();
    while (isWord("mod")) {
      advance();
      e = binary(Operator::Modulo, e, parseIntDiv());
    }
    return e;
  }
  ExprPtr parseIntDiv() {
    auto e = parseMul();
    while (isOp("\\")) {
      advance();
      e = binary(Operator::IntDivide, e, parseMul());
    }
    return e;
  }
  ExprPtr parseMul() {
    auto e = parseUnary();
    while (isOp("*") || isOp("/")) {
      const Operator op = isOp("*") ? Operator::Multiply : Operator::Divide;
      advance();
      e = binary(op, e, parseUnary());
    }
    return e;
  }
  ExprPtr parseUnary() {
    if (isOp("-")) {
      // The sign is read outside parsePow, so it applies to the finished power: -2^2 is -(2^2) =
      // -4. The method calls itself for repeated signs, which is why each one counts as a level.
      Nesting level(*this);
      advance();
      return unary(Operator::Negate, parseUnary());
    }
    if (isOp("+")) {
      Nesting level(*this);
      advance();
      // A leading plus is dropped and checks nothing: +x evaluates exactly as x does.
      return parseUnary();
    }
    return parsePow();
  }
  ExprPtr parsePow() {
    auto e = parsePrimary();
    while (isOp("^")) {
      advance();
      ExprPtr rhs;
      // The exponent is read with parsePrimary, which knows no sign, so a single minus is accepted
      // here to allow 2^-1. Powers group from the left: 2^3^2 is 8^2 = 64.
      if (isOp("-")) {
        advance();
        rhs = unary(Operator::Negate, parsePrimary());
      } else {
        rhs = parsePrimary();
      }
      e = binary(Operator::Power, e, rhs);
    }
    return e;
  }

  ExprPtr literal(Value v) {
    auto e = std::make_shared<Expr>();
    e->literal = std::move(v);
    return e;
  }

  ExprPtr field(const std::string& name) {
    auto e = std::make_shared<Expr>();
    // Page and Pages are recognised with and without brackets, so a record's field of either name
    // cannot be reached through this syntax.
    if (sameName(name, "page")) e->kind = Expr::Kind::Page;
    else if (sameName(name, "pages")) e->kind = Expr::Kind::Pages;
    else e->kind = Expr::Kind::Field;
    e->name = name;
    return e;
  }

  ExprPtr parsePrimary() {
    // A copy, because advance() overwrites cur_ while the token's text and position are still
    // needed.
    Token t = cur_;
    switch (t.kind) {
      case Tok::Number: advance(); return literal(Value{t.number});
      case Tok::String: advance(); return literal(Value{t.text});
      case Tok::Date: {
        advance();
        auto v = parseDateLiteral(t.text);
        if (!v) Lexer::fail(t.pos, "not a date '#" + t.text + "#'");
        return literal(*v);
      }
      // A bracketed name is not compared with the constants or functions: [date] is a field, while
      // a bare date is the function.
      case Tok::Bracket: advance(); return field(t.text);
      case Tok::Member: {
        advance();
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Kind::Member;
        e->name = t.text;
        e->member = t.member;
        return e;
      }
      case Tok::LParen: {
        advance();
        auto e = parseOr();
        // The closing parenthesis is checked here and leaves no node; the grouping survives in the
        // shape of the tree.
        if (cur_.kind != Tok::RParen) Lexer::fail(cur_.pos, "')' expected");
        advance();
        return e;
      }
      case Tok::Name: {
        advance();
        // These constants are tested before the parenthesis, so they cannot be used as function
        // names.
        if (sameName(t.text, "null")) return literal(Value{});
        if (sameName(t.text, "true")) return literal(Value{true});
        if (sameName(t.text, "false")) return literal(Value{false});
        // Without a parenthesis a name is a field, even if a function has the same name; only the
        // three clock functions are exempt.
        if (cur_.kind != Tok::LParen) {
          // Date and Now may be written without parentheses.
          if (sameName(t.text, "date") || sameName(t.text, "now") || sameName(t.text, "time"))
            return call(lowerAscii(t.text), {}, t.pos);
          return field(t.text);
        }
        advance();
        std::vector<ExprPtr> args;
        std::string fname = lowerAscii(t.text);
        bool countAll = false;
        if (cur_.kind != Tok::RParen) {
          for (;;) {
            // A star cannot begin an expression, so it has to be caught before parseOr. It is
            // accepted only for Count and adds no argument.
            if (fname == "count" && isOp("*")) {
              advance();
              countAll = true;
            } else {
              args.push_back(parseOr());
            }
            if (cur_.kind == Tok::Comma) {
              advance();
              continue;
            }
            break;
          }
        }
        if (cur_.kind != Tok::RParen) Lexer::fail(cur_.pos, "')' expected after arguments of " + t.text);
        advance();
        for (const auto& [n, agg] : kAggregates) {
          if (fname != n) continue;
          // The star counts as the argument here, since args is empty for Count(*).
          if (args.size() + (countAll ? 1 : 0) != 1)
            Lexer::fail(t.pos, t.text + " takes one argument");
          auto e = std::make_shared<Expr>();
          e->kind = Expr::Kind::Aggregate;
          e->aggregate = agg;
          e->name = fname;
          e->countAll = countAll;
          // Moving the arguments out inside the loop is harmless because the method returns two
          // lines later.
          e->args = std::move(args);
          return bounded(std::move(e));
        }
        if (countAll) Lexer::fail(t.pos, "'*' is only allowed in Count(*)");
        return call(fname, std::move(args), t.pos);
      }
      default:
        Lexer::fail(t.pos, t.kind == Tok::End ? "expression ends too early" : "unexpected '" + describe(t) + "'");
    }
  }

  ExprPtr call(std::string name, std::vector<ExprPtr> args, std::size_t pos) {
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Kind::Call;
    // resolve has to run before the two moves below, since it reads both the name and the number
    // of arguments. The node keeps a pointer into the static table, so evaluation needs no search.
    e->function = &resolve(name, args.size(), pos);
    e->name = std::move(name);
    e->args = std::move(args);
    return bounded(std::move(e));
  }

  // Gives nothing for an operator that is not a comparison and consumes no token; parseCompare
  // advances once it has an answer.
  std::optional<Operator> comparison() const {
    if (cur_.kind != Tok::Op) return std::nullopt;
    const std::string& o = cur_.text;
    if (o == "=") return Operator::Equal;
    if (o == "<>") return Operator::NotEqual;
    if (o == "<") return Operator::Less;
    if (o == ">") return Operator::Greater;
    if (o == "<=") return Operator::LessEqual;
    if (o == ">=") return Operator::GreaterEqual;
    return std::nullopt;
  }

  // The built-in function `f` (lower case) taking `n` arguments; a syntax
  // error at `pos` when there is none or `n` is out of its range.
  static const Builtin& resolve(const std::string& f, std::size_t n, std::size_t pos);

  Lexer lex_;
  Token cur_;
  int nesting_ = 0;
};

// ---- evaluation ----

[[noreturn]] void typeMismatch(std::string_view what) {
  throw ExpressionError("Type mismatch in " + std::string(what) + ".");
}

// Counts bytes, not characters. Functions that can work out the size of a result call it before
// building the text, so an enormous count fails with a message instead of first taking the memory.
void checkTextSize(std::size_t bytes, std::string_view what) {
  if (bytes > kMaxTextBytes)
    throw ExpressionError("Out of string space: " + std::string(what) + " would make a text longer than " +
                          std::to_string(kMaxTextBytes / (1024 * 1024)) + " MB.");
}

// what names the function or operation in the error message; it plays no part in the conversion.
double number(const Value& v, std::string_view what) {
  auto n = toNumber(v);
  if (!n) typeMismatch(what);
  return *n;
}

// A text as characters, each with its folded form, for the functions that
// compare text a character at a time (InStr, Replace, Like).
struct Characters {
  // Has one entry more than keys: character i covers the bytes from bounds[i] up to bounds[i + 1],
  // and the last entry is the end of the text. Positions found in keys can thus be cut out of the
  // original, unfolded text.
  std::vector<std::size_t> bounds;  // chars::boundaries
  std::vector<std::string> keys;    // chars::folded of each character

  explicit Characters(std::string_view s) : bounds(chars::boundaries(s)) {
    keys.reserve(bounds.size() - 1);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
      keys.push_back(chars::folded(s.substr(bounds[i], bounds[i + 1] - bounds[i])));
  }
  std::size_t size() const { return keys.size(); }
};

// The first character position >= `from` where `needle` occurs in `hay`
// without regard to letter case, or npos.
std::size_t findText(const Characters& hay, const Characters& needle, std::size_t from) {
  // Writing the loop test as i + m <= n avoids subtracting unsigned sizes when the needle is the
  // longer one. An empty needle matches at once at from, as long as from is not past the end.
  const std::size_t n = hay.size(), m = needle.size();
  for (std::size_t i = from; i + m <= n; ++i)
    if (std::equal(needle.keys.begin(), needle.keys.end(), hay.keys.begin() + static_cast<std::ptrdiff_t>(i)))
      return i;
  return std::string::npos;
}

// One step of a Like pattern: a character of its own, or * (any run of
// characters).
struct LikeItem {
  enum class Kind { Literal, Any, Digit, Set, Star } kind = Kind::Literal;
  std::string key;                                      // Literal: folded character
  bool negate = false;                                  // Set: [!...]
  std::vector<std::pair<std::string, std::string>> set;  // Set: folded ranges, lo == hi for one character
};

// Reads a pattern: ? one character, * any run, # one digit, [abc], [a-z]
// and [!...] one character of (or not of) a set, anything else itself.
// Nothing when a [ has no closing ].
std::optional<std::vector<LikeItem>> compileLike(std::string_view p) {
  const Characters pc(p);
  // The pattern's special characters are compared in their original form, while literals and sets
  // use the folded keys.
  auto at = [&](std::size_t i) { return p.substr(pc.bounds[i], pc.bounds[i + 1] - pc.bounds[i]); };
  std::vector<LikeItem> items;
  for (std::size_t i = 0; i < pc.size(); ++i) {
    const std::string_view c = at(i);
    LikeItem item;
    if (c == "*") {
      // A run of stars means the same as one star, so only the first is kept.
      if (!items.empty() && items.back().kind == LikeItem::Kind::Star) continue;
      item.kind = LikeItem::Kind::Star;
    } else if (c == "?") {
      item.kind = LikeItem::Kind::Any;
    } else if (c == "#") {
      item.kind = LikeItem::Kind::Digit;
    } else if (c == "[") {
      // The search starts right after the "[", so a "]" there closes an empty set: [] matches no
      // character and [!] matches any one. Special characters lose their meaning inside, which
      // makes [*] the way to ask for a star itself.
      std::size_t e = i + 1;
      while (e < pc.size() && at(e) != "]") ++e;
      if (e == pc.size()) return std::nullopt;
      item.kind = LikeItem::Kind::Set;
      std::size_t k = i + 1;
      if (k < e && at(k) == "!") item.negate = true, ++k;
      for (; k < e; ++k) {
        // A dash makes a range only with a character on both sides before the "]". In [a-cx] the
        // set is a to c and x; in [a-] the dash stands for itself.
        if (k + 2 < e && at(k + 1) == "-") {
          item.set.emplace_back(pc.keys[k], pc.keys[k + 2]);
          k += 2;
        } else {
          item.set.emplace_back(pc.keys[k], pc.keys[k]);
        }
      }
      i = e;
    } else {
      item.key = pc.keys[i];
    }
    items.push_back(std::move(item));
  }
  return items;
}

bool likeStep(const LikeItem& item, const std::string& c) {
  switch (item.kind) {
    case LikeItem::Kind::Literal: return c == item.key;
    case LikeItem::Kind::Any: return true;
    case LikeItem::Kind::Digit: return c.size() == 1 && c[0] >= '0' && c[0] <= '9';
    case LikeItem::Kind::Set: {
      // Ranges run in the sort order, so [a-z] takes é as a reader would.
      bool hit = false;
      for (const auto& [lo, hi] : item.set)
        if (lo == hi ? c == lo : chars::compareText(lo, c) <= 0 && chars::compareText(c, hi) <= 0) hit = true;
      // Turns the answer round for [!...] and leaves it as it is otherwise.
      return hit != item.negate;
    }
    case LikeItem::Kind::Star: break;
  }
  return false;
}

// Every item but * takes exactly one character, so a failed match needs
// to go back only to the last * seen: at most text x pattern steps, never
// the exponential search of trying every split for every *.
bool likeMatch(std::string_view text, std::string_view pattern) {
  // A pattern with an unclosed [ matches nothing; it is not reported as an error.
  const auto items = compileLike(pattern);
  if (!items) return false;
  const Characters t(text);
  const std::size_t n = t.size(), m = items->size();
  std::size_t ti = 0, pi = 0, star = std::string::npos, resume = 0;
  while (ti < n) {
    if (pi < m && (*items)[pi].kind == LikeItem::Kind::Star) {
      // Notes where the star is and lets it take no characters at first; resume is the text
      // position at which its run ends.
      star = pi++;
      resume = ti;
    } else if (pi < m && likeStep((*items)[pi], t.keys[ti])) {
      ++pi, ++ti;
    } else if (star != std::string::npos) {
      // Lets the last star take one more character and tries the rest of the pattern again. For
      // "abxbd" Like "a*bd" the star first takes nothing, b matches, and x fails against d; the
      // star then takes b and later x, after which bd matches the end.
      pi = star + 1;
      ti = ++resume;
    } else {
      return false;
    }
  }
  while (pi < m && (*items)[pi].kind == LikeItem::Kind::Star) ++pi;
  // The text is used up here, and the trailing stars may stand for nothing. Any other item left
  // over needs a character that is not there, so the match fails.
  return pi == m;
}

int compareForOperator(const Value& a, const Value& b) {
  // Only a text facing another type is treated specially: "10" > 9 compares 10 with 9. If the text
  // is not a number, both sides are compared as texts. Values that are both texts, or both not, go
  // to compareValues.
  const bool as = std::holds_alternative<std::string>(a), bs = std::holds_alternative<std::string>(b);
  if (as != bs) {
    // A text compared with a number is compared as a number when it is one.
    auto x = toNumber(a), y = toNumber(b);
    if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
    return chars::compareText(toText(a), toText(b));
  }
  return compareValues(a, b);
}

double roundHalfEven(double v, int places) {
  double scale = std::pow(10.0, places);
  double x = v * scale;
  double r = std::nearbyint(x);  // Round takes an exact half to the even neighbour
  // Keeps the even choice for exact halves only: 0.125 to 2 places is scaled to 12.5, becomes 12
  // and gives 0.12, while 2.5 to 0 places gives 2 and 3.5 gives 4.
  if (std::fabs(x - std::trunc(x)) != 0.5) r = std::round(x);
  return r / scale;
}

double dateAdd(const std::string& unit, double n, double serial) {
  std::string u = lowerAscii(unit);
  int y, m, d;
  dateFromSerial(serial, y, m, d);
  // The time of day is set aside because the month steps below work on calendar dates; addMonths
  // puts it back at the end.
  double frac = serial - std::floor(serial);
  long k = wholeNumber(n);
  auto addMonths = [&](long months) {
    // Beyond ten thousand years every result is outside the dates.
    if (months > 120000 || months < -120000) throw ExpressionError("Overflow in DateAdd.");
    // Goes through the first of the month, which exists in every month, to find the target year
    // and month before the day is considered.
    double first = serialFromDate(y, m + static_cast<int>(months), 1);
    int ny, nm, nd;
    dateFromSerial(first, ny, nm, nd);
    int last = 31;
    // Finds the last day of the target month by stepping down from 31 until the date stays inside
    // that month; 28 needs no test. January 31, 2024 plus one month tries February 31 and 30,
    // which fall in March, then 29, which holds, so the result is February 29.
    while (last > 28) {
      int cy, cm, cd;
      dateFromSerial(serialFromDate(ny, nm, last), cy, cm, cd);
      if (cm == nm) break;
      --last;
    }
    return serialFromDate(ny, nm, std::min(d, last)) + frac;
  };
  if (u == "yyyy") return addMonths(12 * k);
  if (u == "q") return addMonths(3 * k);
  if (u == "m") return addMonths(k);
  // Days and smaller units are plain arithmetic on the serial, which counts in days. They use n
  // itself, so a fraction counts here, while the month-based units above use the whole number k.
  if (u == "d" || u == "y" || u == "w") return serial + n;
  if (u == "ww") return serial + 7 * n;
  if (u == "h") return serial + n / 24.0;
  if (u == "n") return serial + n / 1440.0;
  if (u == "s") return serial + n / 86400.0;
  throw ExpressionError("Invalid interval '" + unit + "' in DateAdd.");
}

double dateDiff(const std::string& unit, double a, double b) {
  std::string u = lowerAscii(unit);
  int y1, m1, d1, y2, m2, d2;
  dateFromSerial(a, y1, m1, d1);
  dateFromSerial(b, y2, m2, d2);
  if (u == "yyyy") return y2 - y1;
  // Years, quarters and months count the boundaries crossed, not the time passed. From March 31 to
  // April 1 of one year this gives 1, as (4 - 1) / 3 = 1 and (3 - 1) / 3 = 0.
  if (u == "q") return (y2 * 4 + (m2 - 1) / 3) - (y1 * 4 + (m1 - 1) / 3);
  if (u == "m") return (y2 * 12 + m2) - (y1 * 12 + m1);
  // Both times of day are dropped first, so one minute before midnight to one minute after counts
  // as one day.
  if (u == "d" || u == "y" || u == "w") return std::floor(b) - std::floor(a);
  if (u == "ww") return std::floor((std::floor(b) - std::floor(a)) / 7);
  if (u == "h") return std::trunc((b - a) * 24);
  if (u == "n") return std::trunc((b - a) * 1440);
  if (u == "s") return std::trunc((b - a) * 86400);
  throw ExpressionError("Invalid interval '" + unit + "' in DateDiff.");
}

// ---- built-in functions ----
// Each takes its call node (for its name in messages and, when it evaluates
// its own arguments, the argument trees), the scope and the evaluated
// arguments.

using Args = std::span<const Value>;

// For the lazy functions, whose args span is empty. The caller must make sure that argument i
// exists.
Value argument(const Expr& call, const Scope& scope, std::size_t i) { return evaluate(*call.args[i], scope); }

// Besides converting, refuses a number outside the calendar, so that the date arithmetic after it
// starts from a serial isDateSerial accepts.
double dateArgument(const Expr& call, Args a, std::size_t i) {
  auto d = toDate(a[i]);
  if (!d) typeMismatch(call.name);
  if (!isDateSerial(d->serial)) throw ExpressionError("Overflow: the value is not a date in " + call.name + ".");
  return d->serial;
}

// A date a function computed, refused when it left the calendar.
DateValue dateResult(const Expr& call, double serial) {
  if (!isDateSerial(serial)) throw ExpressionError("Overflow in " + call.name + ".");
  return DateValue{serial};
}

// IIf, Nz, Switch and Choose evaluate only what they need, so a guarded
// division by zero does not fail.
Value fnIIf(const Expr& e, const Scope& s, Args) {
  return toBool(argument(e, s, 0)) ? argument(e, s, 1) : argument(e, s, 2);
}
Value fnNz(const Expr& e, const Scope& s, Args) {
  Value v = argument(e, s, 0);
  if (!isNull(v)) return v;
  // Without a second argument the replacement is the number 0, not an empty text.
  return e.args.size() > 1 ? argument(e, s, 1) : Value{0.0};
}
Value fnSwitch(const Expr& e, const Scope& s, Args) {
  // Arguments are pairs of condition and value. The first true condition ends the search, the
  // later ones are not evaluated, and with no true condition the result is Null.
  for (std::size_t i = 0; i + 1 < e.args.size(); i += 2)
    if (toBool(argument(e, s, i))) return argument(e, s, i + 1);
  return Value{};
}
Value fnChoose(const Expr& e, const Scope& s, Args) {
  Value idx = argument(e, s, 0);
  if (isNull(idx)) return Value{};
  long k = wholeNumber(number(idx, "Choose"));
  // The choices are numbered from 1 and argument 0 is the index itself, so k can be used directly
  // as the argument's position. An index outside the choices gives Null, not an error.
  if (k < 1 || k >= static_cast<long>(e.args.size())) return Value{};
  return argument(e, s, static_cast<std::size_t>(k));
}
Value fnDate(const Expr&, const Scope& s, Args) { return Value{DateValue{std::floor(s.now())}}; }
Value fnNow(const Expr&, const Scope& s, Args) { return Value{DateValue{s.now()}}; }
Value fnTime(const Expr&, const Scope& s, Args) { return Value{DateValue{s.now() - std::floor(s.now())}}; }

Value fnIsNull(const Expr&, const Scope&, Args a) { return Value{isNull(a[0])}; }
Value fnIsNumeric(const Expr&, const Scope&, Args a) { return Value{!isNull(a[0]) && toNumber(a[0]).has_value()}; }
// toDate may also accept a plain number, so numbers are excluded explicitly; a date value or a
// text that reads as a date counts.
Value fnIsDate(const Expr&, const Scope&, Args a) {
  return Value{toDate(a[0]).has_value() && !std::holds_alternative<double>(a[0])};
}
Value fnFormat(const Expr&, const Scope&, Args a) {
  if (a.size() < 2 || isNull(a[1])) return Value{toText(a[0])};
  return Value{formatValue(a[0], toText(a[1]))};
}
Value fnCStr(const Expr&, const Scope&, Args a) {
  if (isNull(a[0])) throw ExpressionError("Invalid use of Null in CStr.");
  return Value{toText(a[0])};
}
Value fnStr(const Expr&, const Scope&, Args a) {
  if (isNull(a[0])) return Value{};
  // Leaves room for a sign: 5 gives " 5" and -5 gives "-5".
  return Value{(number(a[0], "Str") >= 0 ? " " : "") + toText(Value{number(a[0], "Str")})};
}
Value fnVal(const Expr&, const Scope&, Args a) {
  // The leading number of the text, 0 when it has none.
  const auto v = decimal::leading(toText(a[0]));
  if (!v) throw ExpressionError("Overflow in Val.");
  return Value{*v};
}
Value fnSpace(const Expr& e, const Scope&, Args a) {
  long n = wholeNumber(number(a[0], e.name));
  // A negative count is taken as 0 and gives an empty text. The size is checked before the text is
  // made.
  checkTextSize(static_cast<std::size_t>(std::max(0L, n)), e.name);
  return Value{std::string(static_cast<std::size_t>(std::max(0L, n)), ' ')};
}
Value fnString(const Expr& e, const Scope&, Args a) {
  long n = wholeNumber(number(a[0], e.name));
  // Only the first character of the second argument is repeated. It may take several bytes, which
  // is why the sizes below multiply by c.size().
  std::string c = chars::substring(toText(a[1]), 0, 1);
  if (c.empty()) c = " ";
  checkTextSize(static_cast<std::size_t>(std::max(0L, n)) * c.size(), e.name);
  std::string out;
  out.reserve(static_cast<std::size_t>(std::max(0L, n)) * c.size());
  for (long i = 0; i < n; ++i) out += c;
  return Value{out};
}

// From here on a Null argument gives Null before the function runs.
template <bool FromLeft>
Value fnLeftRight(const Expr& e, const Scope&, Args a) {
  std::string s = toText(a[0]);
  long n = wholeNumber(number(a[1], e.name));
  if (n < 0) throw ExpressionError("Invalid procedure call: negative length in " + e.name + ".");
  if (FromLeft) return Value{chars::substring(s, 0, n)};
  long len = static_cast<long>(chars::count(s));
  // For Right of "abcde" with 2, the start is 5 - 2 = 3 and the result "de". When n exceeds the
  // length, the start stays at 0 and the whole text comes back.
  return Value{chars::substring(s, std::max(0L, len - n), n)};
}
Value fnMid(const Expr&, const Scope&, Args a) {
  std::string s = toText(a[0]);
  long start = wholeNumber(number(a[1], "Mid"));
  if (start < 1) throw ExpressionError("Invalid procedure call: Mid starts at 1.");
  // Without a length, the size in bytes serves as one: it is at least the number of characters, so
  // it reaches the end of the text.
  long n = a.size() > 2 ? wholeNumber(number(a[2], "Mid")) : static_cast<long>(s.size());
  return Value{chars::substring(s, start - 1, n)};
}
Value fnLen(const Expr&, const Scope&, Args a) { return Value{static_cast<double>(chars::count(toText(a[0])))}; }
template <std::string (*Convert)(std::string_view)>
Value fnCase(const Expr&, const Scope&, Args a) { return Value{Convert(toText(a[0]))}; }
template <bool Leading, bool Trailing>
Value fnTrim(const Expr&, const Scope&, Args a) {
  std::string s = toText(a[0]);
  // For a text of nothing but spaces the search gives npos, and min turns that into the whole
  // length, so everything is erased.
  if (Leading) s.erase(0, std::min(s.size(), s.find_first_not_of(' ')));
  if (Trailing) {
    auto e = s.find_last_not_of(' ');
    s.erase(e == std::string::npos ? 0 : e + 1);
  }
  return Value{s};
}
Value fnInStr(const Expr&, const Scope&, Args a) {
  std::size_t start = 0;
  std::size_t hay = 0, needle = 1;
  if (a.size() == 3) {
    // With three arguments the start comes first and the texts move up by one. It is given from 1
    // and used from 0; anything below 1 counts as 1.
    start = static_cast<std::size_t>(std::max(1L, wholeNumber(number(a[0], "InStr"))) - 1);
    hay = 1, needle = 2;
  }
  const Characters h(toText(a[hay])), n(toText(a[needle]));
  // One position past the last character is still allowed, where only an empty needle can be
  // found.
  if (start > h.size()) return Value{0.0};
  auto p = findText(h, n, start);
  return Value{p == std::string::npos ? 0.0 : static_cast<double>(p + 1)};
}
// Finds without regard to letter case, as InStr and = do.
Value fnReplace(const Expr& e, const Scope&, Args a) {
  const std::string s = toText(a[0]), from = toText(a[1]), to = toText(a[2]);
  // An empty search text would be found at every position without moving i forward, and the loop
  // below would not end.
  if (from.empty()) return Value{s};
  const Characters text(s), find(from);
  std::string out;
  std::size_t i = 0;
  // The search goes on after each match, so inserted text is not searched again. Replace("Banana",
  // "AN", "x") finds matches at 1 and 3, builds "Bx" and "Bxx", and the return adds the remaining
  // "a": "Bxxa".
  for (std::size_t p; (p = findText(text, find, i)) != std::string::npos; i = p + find.size()) {
    checkTextSize(out.size() + (text.bounds[p] - text.bounds[i]) + to.size(), e.name);
    out += s.substr(text.bounds[i], text.bounds[p] - text.bounds[i]) + to;
  }
  return Value{out + s.substr(text.bounds[i])};
}

enum class DatePart { Year, Month, Day, Hour, Minute, Second };
template <DatePart Part>
Value fnDatePart(const Expr& e, const Scope&, Args a) {
  const double serial = dateArgument(e, a, 0);
  int y, m, d;
  if (Part == DatePart::Year || Part == DatePart::Month || Part == DatePart::Day) {
    dateFromSerial(serial, y, m, d);
    return Value{static_cast<double>(Part == DatePart::Year ? y : Part == DatePart::Month ? m : d)};
  }
  // The three variables are reused here and now hold hour, minute and second.
  timeFromSerial(serial, y, m, d);
  return Value{static_cast<double>(Part == DatePart::Hour ? y : Part == DatePart::Minute ? m : d)};
}
Value fnWeekday(const Expr& e, const Scope&, Args a) {
  return Value{static_cast<double>((wholeNumber(std::floor(dateArgument(e, a, 0))) + 6) % 7 + 1)};
}
Value fnMonthName(const Expr&, const Scope&, Args a) {
  long k = wholeNumber(number(a[0], "MonthName"));
  if (k < 1 || k > 12) throw ExpressionError("Invalid procedure call: month " + std::to_string(k) + ".");
  // Any year and day would do, since only the month's name is formatted.
  std::string full = formatValue(Value{DateValue{serialFromDate(2000, static_cast<int>(k), 1)}}, "mmmm");
  bool abbreviate = a.size() > 1 && toBool(a[1]);
  return Value{abbreviate ? full.substr(0, 3) : full};
}
// DateSerial refuses Null rather than passing it on.
Value fnDateSerial(const Expr& e, const Scope&, Args a) {
  for (const auto& v : a)
    if (isNull(v)) throw ExpressionError("Invalid use of Null in DateSerial.");
  const std::string& f = e.name;
  auto part = [&](const Value& v) {
    // Clamped before the cast, so that a huge value cannot fall outside int.
    return static_cast<int>(std::clamp<long>(wholeNumber(number(v, f)), -1000000, 1000000));
  };
  // The day is added to the first of the month instead of being passed as a day, so it may lie
  // outside the month: DateSerial(2024, 3, 0) is March 1 less one day, February 29. dateResult
  // then refuses a result outside the calendar.
  return Value{dateResult(e, serialFromDate(part(a[0]), part(a[1]), 1) + number(a[2], f) - 1)};
}
Value fnDateAdd(const Expr& e, const Scope&, Args a) {
  return Value{dateResult(e, dateAdd(toText(a[0]), number(a[1], e.name), dateArgument(e, a, 2)))};
}
Value fnDateDiff(const Expr& e, const Scope&, Args a) {
  return Value{dateDiff(toText(a[0]), dateArgument(e, a, 1), dateArgument(e, a, 2))};
}
Value fnCDate(const Expr& e, const Scope&, Args a) { return Value{DateValue{dateArgument(e, a, 0)}}; }
Value fnCBool(const Expr&, const Scope&, Args a) { return Value{toBool(a[0])}; }

// Wraps a plain function from number to number. The function is a template argument, so every use
// becomes a separate function that fits the table's run pointer.
template <double (*Apply)(double)>
Value fnNumeric(const Expr& e, const Scope&, Args a) { return Value{Apply(number(a[0], e.name))}; }
double sign(double x) { return static_cast<double>((x > 0) - (x < 0)); }
double identity(double x) { return x; }
Value fnSqr(const Expr& e, const Scope&, Args a) {
  double x = number(a[0], e.name);
  if (x < 0) throw ExpressionError("Invalid procedure call: Sqr of a negative number.");
  return Value{std::sqrt(x)};
}
Value fnRound(const Expr& e, const Scope&, Args a) {
  double x = number(a[0], e.name);
  return Value{roundHalfEven(x, a.size() > 1 ? static_cast<int>(std::clamp<long>(wholeNumber(number(a[1], e.name)), -400, 400)) : 0)};
}

}  // namespace

// Defined outside the unnamed namespace so that it is the same type that Expr's function pointer
// refers to.
struct Builtin {
  enum class Arguments {
    Lazy,        // the function evaluates its own arguments
    Evaluated,   // all arguments evaluated first, Null among them allowed
    NullPasses,  // all arguments evaluated first; any Null gives Null
  };
  const char* name;  // lower case
  // The run functions index their arguments without checking, so these bounds must match what each
  // one reads. A function with an optional argument tests the size itself.
  std::size_t minArgs, maxArgs;
  Arguments arguments;
  Value (*run)(const Expr& call, const Scope& scope, Args args);
};

namespace {

using A = Builtin::Arguments;
double floorOf(double x) { return std::floor(x); }
double truncOf(double x) { return std::trunc(x); }
double absOf(double x) { return std::fabs(x); }
double nearestOf(double x) { return std::nearbyint(x); }

// Names must be lower case, because the parser lowers the name before the search. Expression nodes
// point at these entries, so the table has to last as long as any parsed expression.
const Builtin kBuiltins[] = {
    {"iif", 3, 3, A::Lazy, fnIIf},
    {"nz", 1, 2, A::Lazy, fnNz},
    {"format", 1, 2, A::Evaluated, fnFormat},
    {"left", 2, 2, A::NullPasses, fnLeftRight<true>},
    {"right", 2, 2, A::NullPasses, fnLeftRight<false>},
    {"mid", 2, 3, A::NullPasses, fnMid},
    {"len", 1, 1, A::NullPasses, fnLen},
    {"ucase", 1, 1, A::NullPasses, fnCase<chars::upper>},
    {"lcase", 1, 1, A::NullPasses, fnCase<chars::lower>},
    {"trim", 1, 1, A::NullPasses, fnTrim<true, true>},
    {"ltrim", 1, 1, A::NullPasses, fnTrim<true, false>},
    {"rtrim", 1, 1, A::NullPasses, fnTrim<false, true>},
    {"instr", 2, 3, A::NullPasses, fnInStr},
    {"replace", 3, 3, A::NullPasses, fnReplace},
    {"space", 1, 1, A::Evaluated, fnSpace},
    {"date", 0, 0, A::Lazy, fnDate},
    {"now", 0, 0, A::Lazy, fnNow},
    {"time", 0, 0, A::Lazy, fnTime},
    {"year", 1, 1, A::NullPasses, fnDatePart<DatePart::Year>},
    {"month", 1, 1, A::NullPasses, fnDatePart<DatePart::Month>},
    {"day", 1, 1, A::NullPasses, fnDatePart<DatePart::Day>},
    {"weekday", 1, 1, A::NullPasses, fnWeekday},
    {"hour", 1, 1, A::NullPasses, fnDatePart<DatePart::Hour>},
    {"minute", 1, 1, A::NullPasses, fnDatePart<DatePart::Minute>},
    {"second", 1, 1, A::NullPasses, fnDatePart<DatePart::Second>},
    {"dateserial", 3, 3, A::Evaluated, fnDateSerial},
    {"dateadd", 3, 3, A::NullPasses, fnDateAdd},
    {"datediff", 3, 3, A::NullPasses, fnDateDiff},
    {"monthname", 1, 2, A::NullPasses, fnMonthName},
    {"int", 1, 1, A::NullPasses, fnNumeric<floorOf>},
    {"fix", 1, 1, A::NullPasses, fnNumeric<truncOf>},
    {"round", 1, 2, A::NullPasses, fnRound},
    {"abs", 1, 1, A::NullPasses, fnNumeric<absOf>},
    {"sgn", 1, 1, A::NullPasses, fnNumeric<sign>},
    {"sqr", 1, 1, A::NullPasses, fnSqr},
    {"cstr", 1, 1, A::Evaluated, fnCStr},
    {"cdbl", 1, 1, A::NullPasses, fnNumeric<identity>},
    {"clng", 1, 1, A::NullPasses, fnNumeric<nearestOf>},
    {"cint", 1, 1, A::NullPasses, fnNumeric<nearestOf>},
    {"ccur", 1, 1, A::NullPasses, fnNumeric<identity>},
    {"cdate", 1, 1, A::NullPasses, fnCDate},
    {"cbool", 1, 1, A::NullPasses, fnCBool},
    {"val", 1, 1, A::Evaluated, fnVal},
    {"str", 1, 1, A::Evaluated, fnStr},
    {"isnull", 1, 1, A::Evaluated, fnIsNull},
    {"isnumeric", 1, 1, A::Evaluated, fnIsNumeric},
    {"isdate", 1, 1, A::Evaluated, fnIsDate},
    {"choose", 2, 255, A::Lazy, fnChoose},
    {"switch", 2, 255, A::Lazy, fnSwitch},
    {"string", 2, 2, A::Evaluated, fnString},
};

// Defined only here because it needs the finished table; the parser's methods above rely on the
// declaration alone.
const Builtin& Parser::resolve(const std::string& f, std::size_t n, std::size_t pos) {
  for (const auto& b : kBuiltins) {
    if (f != b.name) continue;
    // A name occurs once in the table, so a wrong count is final and no later entry is tried.
    if (n < b.minArgs || n > b.maxArgs) {
      std::string want = b.minArgs == b.maxArgs ? std::to_string(b.minArgs)
                                                : std::to_string(b.minArgs) + " to " + std::to_string(b.maxArgs);
      Lexer::fail(pos, "function " + f + " takes " + want + " arguments, not " + std::to_string(n));
    }
    return b;
  }
  Lexer::fail(pos, "unknown function '" + f + "'");
}

Value callBuiltin(const Expr& e, const Scope& scope) {
  const Builtin& f = *e.function;
  // A lazy function gets an empty span and must fetch its arguments through the call node.
  if (f.arguments == A::Lazy) return f.run(e, scope, {});
  std::vector<Value> a;
  a.reserve(e.args.size());
  for (const auto& arg : e.args) a.push_back(evaluate(*arg, scope));
  // All arguments have been evaluated by now, so an error in a later one is raised even when an
  // earlier one is Null.
  if (f.arguments == A::NullPasses)
    for (const auto& v : a)
      if (isNull(v)) return Value{};
  Value result = f.run(e, scope, a);
  // Covers results whose size a function did not check itself, such as the tail that Replace adds
  // after its loop.
  if (const auto* text = std::get_if<std::string>(&result)) checkTextSize(text->size(), e.name);
  return result;
}

// ---- operators ----

// How an arithmetic operator is written, for its type mismatch message.
const char* spelling(Operator op) {
  switch (op) {
    case Operator::Add: return "+";
    case Operator::Subtract: return "-";
    case Operator::Multiply: return "*";
    case Operator::Divide: return "/";
    case Operator::IntDivide: return "\\";
    case Operator::Modulo: return "mod";
    case Operator::Power: return "^";
    default: return "?";
  }
}

double operand(const Value& v, Operator op) {
  auto n = toNumber(v);
  if (!n) typeMismatch(std::string("'") + spelling(op) + "'");
  return *n;
}

Value evalUnary(const Expr& e, const Scope& scope) {
  Value v = evaluate(*e.args[0], scope);
  // Both Null tests must come before the line that passes Null on, or they would answer Null
  // instead of true or false.
  if (e.op == Operator::IsNull) return Value{isNull(v)};
  if (e.op == Operator::IsNotNull) return Value{!isNull(v)};
  if (isNull(v)) return v;
  if (e.op == Operator::Not) return Value{!toBool(v)};
  return Value{-number(v, "negation")};
}

Value evalBinary(const Expr& e, const Scope& scope) {
  const Operator op = e.op;
  // The right side is evaluated only when the left does not settle the answer, so [x] <> 0 And 10
  // / [x] > 1 does not divide when x is 0. Xor needs both sides. Operands go through toBool, so
  // the result is a Boolean and not Null.
  if (op == Operator::And || op == Operator::Or || op == Operator::Xor) {
    bool l = toBool(evaluate(*e.args[0], scope));
    if (op == Operator::And && !l) return Value{false};
    if (op == Operator::Or && l) return Value{true};
    bool r = toBool(evaluate(*e.args[1], scope));
    return Value{op == Operator::Xor ? l != r : r};
  }
  Value a = evaluate(*e.args[0], scope);
  Value b = evaluate(*e.args[1], scope);
  // Handled before the Null test below, so a Null operand is turned into text by toText and does
  // not make the whole result Null.
  if (op == Operator::Concat) {
    std::string x = toText(a), y = toText(b);
    checkTextSize(x.size() + y.size(), "&");
    return Value{std::move(x) + y};
  }
  // Holds for comparisons and Like as well as arithmetic: x = Null gives Null and not false, which
  // is what Is Null is there for.
  if (isNull(a) || isNull(b)) return Value{};
  switch (op) {
    case Operator::Like: return Value{likeMatch(toText(a), toText(b))};
    case Operator::Equal: return Value{compareForOperator(a, b) == 0};
    case Operator::NotEqual: return Value{compareForOperator(a, b) != 0};
    case Operator::Less: return Value{compareForOperator(a, b) < 0};
    case Operator::Greater: return Value{compareForOperator(a, b) > 0};
    case Operator::LessEqual: return Value{compareForOperator(a, b) <= 0};
    case Operator::GreaterEqual: return Value{compareForOperator(a, b) >= 0};
    default: break;
  }
  const bool aText = std::holds_alternative<std::string>(a), bText = std::holds_alternative<std::string>(b);
  // Plus joins only when both sides are texts: "2" + "3" is "23", while "2" + 3 is added as
  // numbers and gives 5.
  if (op == Operator::Add && aText && bText) return Value{std::get<std::string>(a) + std::get<std::string>(b)};
  const bool aDate = std::holds_alternative<DateValue>(a), bDate = std::holds_alternative<DateValue>(b);
  double x = operand(a, op), y = operand(b, op);
  switch (op) {
    // A date plus a number of days stays a date.
    case Operator::Add: return (aDate || bDate) ? Value{DateValue{x + y}} : Value{x + y};
    // A date less a number is a date, but the difference of two dates is a plain number of days.
    case Operator::Subtract: return (aDate && !bDate) ? Value{DateValue{x - y}} : Value{x - y};
    case Operator::Multiply: return Value{x * y};
    case Operator::Power: return Value{std::pow(x, y)};
    case Operator::Divide:
      if (y == 0) throw ExpressionError("Division by zero.");
      return Value{x / y};
    case Operator::IntDivide:
    case Operator::Modulo: {
      double xi = std::nearbyint(x), yi = std::nearbyint(y);
      if (yi == 0) throw ExpressionError("Division by zero.");
      return op == Operator::IntDivide ? Value{std::trunc(xi / yi)} : Value{std::fmod(xi, yi)};
    }
    default: break;
  }
  throw ExpressionError(std::string("Unknown operator '") + spelling(op) + "'.");
}

}  // namespace

// Expects the text without the leading "=" of a control source, which would be refused as an
// unexpected token. The text is needed only during the call.
ExprPtr parseExpression(std::string_view text) { return Parser(text).parseAll(); }

// Recurses through callBuiltin, evalUnary and evalBinary; the depth limit set at parsing bounds
// this recursion.
Value evaluate(const Expr& e, const Scope& scope) {
  switch (e.kind) {
    case Expr::Kind::Literal: return e.literal;
    case Expr::Kind::Field: return scope.field(e.name);
    case Expr::Kind::Member: return scope.member(e.name, e.member);
    case Expr::Kind::Page: return scope.page();
    case Expr::Kind::Pages: return scope.pages();
    // The argument is handed over as a tree, not as a value, so that the Scope can evaluate it for
    // the rows it covers. Count(*) has no argument and passes null, which also keeps args[0] from
    // being read when args is empty.
    case Expr::Kind::Aggregate: return scope.aggregate(e.aggregate, e.countAll ? nullptr : e.args[0].get());
    case Expr::Kind::Call: return callBuiltin(e, scope);
    case Expr::Kind::Unary: return evalUnary(e, scope);
    case Expr::Kind::Binary: return evalBinary(e, scope);
  }
  return Value{};
}

// Looks through the whole tree, including the arguments of functions and aggregates, and stops at
// the first hit.
bool usesPageNumbers(const Expr& e) {
  if (e.kind == Expr::Kind::Page || e.kind == Expr::Kind::Pages) return true;
  return std::any_of(e.args.begin(), e.args.end(), [](const ExprPtr& a) { return usesPageNumbers(*a); });
}

// An aggregate nested anywhere counts, as in Round(Sum([x]), 2), where the top node is a call.
bool usesAggregates(const Expr& e) {
  if (e.kind == Expr::Kind::Aggregate) return true;
  return std::any_of(e.args.begin(), e.args.end(), [](const ExprPtr& a) { return usesAggregates(*a); });
}

// Appends in the order written and keeps duplicates; what out already holds stays. Fields inside
// an aggregate's argument are included, while Page and Pages are not, having kinds of their own.
void collectFields(const Expr& e, std::vector<std::string>& out) {
  if (e.kind == Expr::Kind::Field) out.push_back(e.name);
  for (const auto& a : e.args) collectFields(*a, out);
}

// Works like collectFields, giving each reference as the control's name and the text box's name.
void collectMembers(const Expr& e, std::vector<std::pair<std::string, std::string>>& out) {
  if (e.kind == Expr::Kind::Member) out.emplace_back(e.name, e.member);
  for (const auto& a : e.args) collectMembers(*a, out);
}

}  // namespace quorlin::engine
