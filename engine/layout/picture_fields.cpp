#include "engine/layout/picture_fields.h"

#include "engine/pictures/pictures.h"

namespace quorlin::engine {
namespace {

// Calls `fn` with each image control of `def` that takes its picture from
// its controlSource, and the fields that names.
template <typename Fn>
void forEachPictureControl(const ReportDefinition& def, Fn&& fn) {
  for (const Section* s : allSections(def))
    for (const Control& c : s->controls) {
      if (c.type != ControlType::Image || c.picture || !c.expression) continue;
      std::vector<std::string> fields;
      collectFields(*c.expression, fields);
      fn(c, fields);
    }
}

}  // namespace

MeasuredColumns pictureFields(const ReportDefinition& def) {
  MeasuredColumns measured;
  measured.maxBytes = pictures::kMaxPictureBytes;
  forEachPictureControl(def, [&](const Control&, const std::vector<std::string>& fields) {
    measured.names.insert(measured.names.end(), fields.begin(), fields.end());
  });
  return measured;
}

RowSet readPictureRows(const ReportDefinition& def, const std::function<RowSet(const MeasuredColumns&)>& read) {
  try {
    return read(pictureFields(def));
  } catch (const ValueTooLarge& e) {
    // The first image control that names the field, with the field as it
    // names it; where the database could not say which value it stopped at,
    // the report's first image control.
    const Control* image = nullptr;
    std::string field = e.column();
    forEachPictureControl(def, [&](const Control& c, const std::vector<std::string>& fields) {
      if (image) return;
      if (e.column().empty()) image = &c;
      for (const std::string& f : fields)
        if (!image && sameName(f, e.column())) {
          image = &c;
          field = f;
        }
    });
    const std::string at = "Report '" + def.name + "'" + (image ? ", image '" + image->name + "'" : "") + ": ";
    if (e.column().empty())
      throw pictures::PictureTooLarge(at + "a value of the record source is larger than " +
                                      pictures::megabytes(e.limit()) +
                                      " and was not read; a report that shows fields as pictures reads none so "
                                      "large (a picture may be " +
                                      std::to_string(pictures::kMaxPictureBytes >> 20) + " MB).");
    throw pictures::PictureTooLarge(at + "the field '" + field + "' " +
                                    pictures::tooManyBytes(e.bytes()).value_or("is too large") + ".");
  }
}

}  // namespace quorlin::engine
