// engine/export/xls_workbook.h: Excel 97-2003 (BIFF8) workbooks of typed cells.
//
// The workbook of workbook.h as an .xls file, the format of the report
// workbook "XLS" and the raw export "RAW". Rows are streamed in: each row is
// encoded into compact cell records at once, which wait in an unnamed
// temporary file ($TMPDIR, else /tmp), and its texts go into the shared
// string table, which stays in memory (the format puts it before the
// sheets). save() lays out the globals, patches the sheet offsets and writes
// the OLE2 container (libgsf). addRow throws std::runtime_error when the
// temporary file cannot be made or written.
//
// The format's limits are applied here: 65,536 rows and 256 columns a sheet,
// texts cut at 32,767 characters, further rows continuing on sheets named
// after the first ("Sales", "Sales (2)", ...).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/export/workbook.h"

namespace quorlin::pagestore {
class Spool;
}

namespace quorlin::exporting {

class XlsWorkbook final : public Workbook {
 public:
  static constexpr int kRowsPerSheet = 65536;
  static constexpr int kColumnsPerSheet = 256;

  // `sheetName` is made valid for Excel (see validSheetName).
  explicit XlsWorkbook(std::string_view sheetName);
  ~XlsWorkbook();
  XlsWorkbook(const XlsWorkbook&) = delete;
  XlsWorkbook& operator=(const XlsWorkbook&) = delete;

  std::uint32_t rowsPerSheet() const override { return kRowsPerSheet; }
  int columnsPerSheet() const override { return kColumnsPerSheet; }
  int numberStyle(std::string_view format) override;
  void setHeading(const std::vector<XlsCell>& cells) override;
  void setColumnWidth(int column, int twips) override;
  void addRow(const std::vector<XlsCell>& cells) override;

  // Data rows added so far, headings not counted.
  std::uint64_t rowCount() const { return dataRows_; }

  // Writes the workbook to `path`, all or nothing (see output_file.h).
  // Throws std::runtime_error. The workbook may not be used afterwards.
  void save(const std::string& path);

 private:
  struct Sheet;
  struct Format {
    std::uint16_t index;
    std::u16string text;
  };
  void startSheet();
  void putRow(const std::vector<XlsCell>& cells);
  std::uint32_t internString(std::string_view utf8);

  std::string baseName_;
  std::vector<XlsCell> heading_;
  std::vector<int> columnTwips_;  // by column; 0 for the default width
  std::vector<std::unique_ptr<Sheet>> sheets_;
  std::unique_ptr<pagestore::Spool> cells_;  // every sheet's cell records, sheet after sheet
  std::vector<Format> formats_;
  std::unordered_map<std::string, std::uint32_t> sstIndex_;  // encoded string -> index
  std::vector<const std::string*> sstStrings_;                // by index, keys of sstIndex_
  std::uint32_t sstRefs_ = 0;
  std::uint64_t dataRows_ = 0;
};

}  // namespace quorlin::exporting
