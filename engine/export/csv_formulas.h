// engine/export/csv_formulas.h: how comma-separated text writes a text that
// a spreadsheet would take for a formula.
//
// A spreadsheet that opens a .csv reads a field beginning with '=' (and, in
// some, '+', '-' or '@') as a formula, which can fetch a web address with
// the sheet's data or start a program; one beginning with a TAB or a CR is
// trimmed into such a field by some readers. Such a text from a database is
// written with an apostrophe before it, as OWASP advises for CSV, unless a
// site keeps them as stored ([output] csv_formulas in quorlin.conf). Numbers
// are numbers in any case: -12.5 stays -12.5.
#pragma once

namespace quorlin::exporting {

enum class CsvFormulas {
  Neutralise,  // a text beginning with = + - @ TAB or CR gets a leading apostrophe
  Keep,        // every text as stored
};

}  // namespace quorlin::exporting
