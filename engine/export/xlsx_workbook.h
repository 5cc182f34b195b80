// engine/export/xlsx_workbook.h: the workbook of workbook.h as an Office Open
// XML (.xlsx) file, the format of the report workbook "XLSX" and the raw
// export "RAWX".
//
// libxlsxwriter writes it in its constant-memory mode: each row goes to a
// temporary file as it is added, so a large export costs disk, not memory.
// Sheets hold 1,048,576 rows and 16,384 columns; further rows continue on
// sheets named after the first, as in the .xls writer. A cell the format
// has no value for (an infinity, NaN) holds the text "#NUM!". Cells link as
// in the .xls (cellContent's link), up to 65,530 links a sheet, the most
// the format's readers take; later cells of the sheet link nowhere. The
// rows waiting in the temporary files are held to the request's output
// limit as the file is (output_file.h).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/export/output_file.h"
#include "engine/export/workbook.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace quorlin::exporting {

class XlsxWorkbook final : public Workbook {
 public:
  // Starts the workbook whose file save() writes to `path` (all or nothing,
  // see output_file.h); `sheetName` is made valid (see validSheetName).
  // Throws std::runtime_error when the target's folder is not writable.
  XlsxWorkbook(std::string_view sheetName, const std::string& path);
  // Without save(), no file is left at the target.
  ~XlsxWorkbook();
  XlsxWorkbook(const XlsxWorkbook&) = delete;
  XlsxWorkbook& operator=(const XlsxWorkbook&) = delete;

  std::uint32_t rowsPerSheet() const override;
  int columnsPerSheet() const override;
  int numberStyle(std::string_view format) override;
  void setHeading(const std::vector<XlsCell>& cells) override;
  void setColumnWidth(int column, int twips) override;
  void addRow(const std::vector<XlsCell>& cells) override;

  // Writes the file. Throws std::runtime_error. The workbook may not be
  // used afterwards.
  void save();

 private:
  struct Closer {
    void operator()(lxw_workbook* book) const;
  };
  void startSheet();
  void putRow(const std::vector<XlsCell>& cells);
  lxw_format* formatOf(int style) const;
  // Throws for a libxlsxwriter error; a failed file operation says its
  // `cause` (an errno value; 0 when unknown) as the other writers do.
  void check(int error, const char* what, int cause = 0) const;

  std::string path_;
  PendingFile file_;
  engine::limits::OutputMeter rows_;  // the sheets' XML in libxlsxwriter's temporary files
  std::unique_ptr<lxw_workbook, Closer> book_;
  std::string baseName_;
  std::vector<XlsCell> heading_;
  std::vector<int> columnTwips_;
  std::map<int, lxw_format*> styles_;          // owned by book_
  std::map<std::string, int, std::less<>> formatStyles_;
  lxw_worksheet* sheet_ = nullptr;            // owned by book_
  int sheets_ = 0;
  std::uint32_t row_ = 0;                     // next free row of sheet_
  int sheetLinks_ = 0;                        // links on sheet_
};

}  // namespace quorlin::exporting
