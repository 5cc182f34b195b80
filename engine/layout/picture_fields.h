// engine/layout/picture_fields.h: the fields a report shows as pictures,
// which its rows are read with measured.
//
// A BLOB too large to be a picture is refused by its size before it is read
// whole: a report's rows (and a subreport's) are read with the fields its
// image controls name measured (RequesterDatabase's MeasuredColumns) against
// pictures::kMaxPictureBytes, and a value beyond it fails the request in
// the report's words. A picture that passes is still checked by the
// decoder when it prints (bands.h).
//
// Threads: single-threaded, as all of layout.
#pragma once

#include <functional>

#include "engine/data/requester_db.h"
#include "engine/report/definition.h"

namespace quorlin::engine {

// The fields `def`'s image controls take their pictures from: every field
// their controlSource names, measured against pictures::kMaxPictureBytes.
// No names when the report shows no picture from a field.
MeasuredColumns pictureFields(const ReportDefinition& def);

// The rows `read` reads with pictureFields(def). Its ValueTooLarge becomes
// pictures::PictureTooLarge, whose text names the report, the image control,
// the field, the value's size and the limit; every other failure passes.
RowSet readPictureRows(const ReportDefinition& def, const std::function<RowSet(const MeasuredColumns&)>& read);

}  // namespace quorlin::engine
