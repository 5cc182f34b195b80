/*
 * Edits a finished PDF's objects in memory and appends the altered ones to the same file.
 * finishPdf sets catalog entries, passes figure texts to giveAlts and, when asked, has makePdfA
 * add the archive data. Each step registers what it touched in a shared Changed list, which
 * appendUpdate turns into bytes at the end. An edit to an object that is not on that list never
 * reaches the file. The list holds qpdf handles rather than snapshots, so an object may be added
 * before its last edit.
 */
#include "engine/render/pdf_finish.h"

// qpdf 11 without its older pointer type: std::shared_ptr throughout.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QUtil.hh>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quorlin::render {
namespace {

// The indirect objects an update writes again, each once, in the order met.
class Changed {
 public:
  // Direct objects are ignored because they have no number to be written under; the caller must
  // add the indirect object that contains them. Adding the same object twice keeps its first
  // place.
  void add(QPDFObjectHandle o) {
    if (!o.isIndirect()) return;
    if (seen_.insert({o.getObjectID(), o.getGeneration()}).second) objects_.push_back(o);
  }
  const std::vector<QPDFObjectHandle>& objects() const { return objects_; }

 private:
  std::set<std::pair<int, int>> seen_;
  std::vector<QPDFObjectHandle> objects_;
};

// Gives each /Figure among the document element's children the next of
// `alts`: the PDF writer begins a figure only outside tables and headings,
// so figures are never deeper, and the rest of the tree (a long report's
// many cells) is never read.
void giveAlts(QPDFObjectHandle treeRoot, const std::vector<std::string>& alts, Changed& changed) {
  // With no texts to give, the structure tree is left unread.
  if (alts.empty() || !treeRoot.isDictionary()) return;
  // /K may be an array, a single dictionary or something else, such as a marked-content number.
  // The last kind, and a missing /K, count as no children.
  auto kidsOf = [](QPDFObjectHandle node) {
    std::vector<QPDFObjectHandle> out;
    QPDFObjectHandle k = node.getKey("/K");
    if (k.isArray()) out = k.getArrayAsVector();
    else if (k.isDictionary()) out.push_back(k);
    return out;
  };
  // Advances only when a figure takes a text, so texts and figures pair up by order alone. With
  // two texts and three figures, the third figure gets no /Alt; surplus texts are dropped.
  std::size_t next = 0;
  for (QPDFObjectHandle document : kidsOf(treeRoot))
    for (QPDFObjectHandle kid : kidsOf(document))
      if (next < alts.size() && kid.isDictionary() && kid.getKey("/S").isNameAndEquals("/Figure")) {
        kid.replaceKey("/Alt", QPDFObjectHandle::newUnicodeString(alts[next++]));
        changed.add(kid);
      }
}

// Works in one pass over the input, so the ampersands it inserts are not escaped again: "A & <B>"
// becomes "A &amp; &lt;B&gt;". Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string escapeXml(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// An absent dictionary, an absent key or a value that is not a string all give "", which xmpPacket
// takes as a reason to leave out optional elements.
std::string infoText(QPDFObjectHandle info, const char* key) {
  if (!info.isDictionary()) return {};
  QPDFObjectHandle value = info.getKey(key);
  return value.isString() ? value.getUTF8Value() : std::string();
}

// The creation time as the document information writes it and as XMP
// does: the same instant, which PDF/A asks the two to agree on.
struct Dates {
  std::string pdf, xmp;
};
// Both strings come from one broken-down UTC time, so they cannot drift apart. The epoch gives
// "D:19700101000000+00'00'" and "1970-01-01T00:00:00+00:00", 23 and 25 characters, which fit the
// buffers with their terminators.
Dates datesOf(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char pdf[32], xmp[32];
  std::strftime(pdf, sizeof pdf, "D:%Y%m%d%H%M%S+00'00'", &utc);
  std::strftime(xmp, sizeof xmp, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return {pdf, xmp};
}

// Reads its texts from the information dictionary itself, so the XMP repeats what the file already
// says there. The title element is written even when empty; author, language, tool and producer
// are skipped when empty.
std::string xmpPacket(QPDFObjectHandle info, const std::string& language, const std::string& date) {
  const std::string title = infoText(info, "/Title"), author = infoText(info, "/Author"),
                    tool = infoText(info, "/Creator"), producer = infoText(info, "/Producer");
  std::string x = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                  "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                  "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                  "<rdf:Description rdf:about=\"\" xmlns:pdfaid=\"http://www.aiim.org/pdfa/ns/id/\""
                  " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
                  " xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\">\n"
                  "<pdfaid:part>2</pdfaid:part>\n<pdfaid:conformance>B</pdfaid:conformance>\n"
                  "<dc:format>application/pdf</dc:format>\n";
  x += "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">" + escapeXml(title) + "</rdf:li></rdf:Alt></dc:title>\n";
  if (!author.empty()) x += "<dc:creator><rdf:Seq><rdf:li>" + escapeXml(author) + "</rdf:li></rdf:Seq></dc:creator>\n";
  if (!language.empty())
    x += "<dc:language><rdf:Bag><rdf:li>" + escapeXml(language) + "</rdf:li></rdf:Bag></dc:language>\n";
  if (!tool.empty()) x += "<xmp:CreatorTool>" + escapeXml(tool) + "</xmp:CreatorTool>\n";
  // The creation and modification dates are the same, matching the /CreationDate and /ModDate that
  // makePdfA sets.
  x += "<xmp:CreateDate>" + date + "</xmp:CreateDate>\n<xmp:ModifyDate>" + date + "</xmp:ModifyDate>\n";
  x += "<xmp:MetadataDate>" + date + "</xmp:MetadataDate>\n";
  if (!producer.empty()) x += "<pdf:Producer>" + escapeXml(producer) + "</pdf:Producer>\n";
  // Room to edit the packet in place, as XMP packets keep.
  x += "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n" + std::string(2000, ' ') + "\n<?xpacket end=\"w\"?>";
  return x;
}

void makePdfA(QPDF& pdf, const PdfFinish& finish, Changed& changed) {
  std::ifstream in(kSrgbProfile, std::ios::binary);
  const std::string profile{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) throw std::runtime_error(std::string("the sRGB profile ") + kSrgbProfile + " cannot be read");
  if (profile.empty())
    throw std::runtime_error(std::string("the sRGB profile ") + kSrgbProfile +
                             " is missing (it comes with the package icc-profiles-free)");
  QPDFObjectHandle root = pdf.getRoot();
  QPDFObjectHandle trailer = pdf.getTrailer();
  if (!trailer.getKey("/Info").isDictionary())
    trailer.replaceKey("/Info", pdf.makeIndirectObject(QPDFObjectHandle::newDictionary()));
  // Fetched again so that a dictionary just made above is used as well; appendUpdate later copies
  // this /Info reference into the new trailer.
  QPDFObjectHandle info = trailer.getKey("/Info");
  changed.add(info);
  const Dates dates = datesOf(finish.created);
  info.replaceKey("/CreationDate", QPDFObjectHandle::newString(dates.pdf));
  info.replaceKey("/ModDate", QPDFObjectHandle::newString(dates.pdf));

  // newStream makes an indirect object with a number of its own, so it has to be added to the list
  // as well as referenced from the catalog.
  QPDFObjectHandle metadata = QPDFObjectHandle::newStream(&pdf, xmpPacket(info, finish.language, dates.xmp));
  metadata.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
  metadata.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
  changed.add(metadata);
  root.replaceKey("/Metadata", metadata);

  QPDFObjectHandle icc = QPDFObjectHandle::newStream(&pdf, profile);
  // Three colour components, as an RGB profile has.
  icc.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));
  changed.add(icc);
  QPDFObjectHandle intent = QPDFObjectHandle::parse(
      "<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB IEC61966-2.1)"
      " /RegistryName (http://www.color.org) /Info (sRGB IEC61966-2.1) >>");
  // The intent is a direct object inside the catalog and is written with it; only the profile
  // stream is a separate object.
  intent.replaceKey("/DestOutputProfile", icc);
  root.replaceKey("/OutputIntents", QPDFObjectHandle::newArray({intent}));

  // Every annotation (the links) printed with the page and never hidden.
  for (QPDFObjectHandle page : pdf.getAllPages()) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    for (int i = 0; i < annots.getArrayNItems(); ++i)
      if (QPDFObjectHandle a = annots.getArrayItem(i); a.isDictionary()) {
        // 4 is the Print flag alone. Replacing the whole value also clears Hidden and the other
        // flags.
        a.replaceKey("/F", QPDFObjectHandle::newInteger(4));
        changed.add(a.isIndirect() ? a : page);
      }
  }
}

// Where the file's last cross-reference section starts, from its tail.
long long lastXref(std::FILE* f) {
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  // A file shorter than 1024 bytes is read from its start.
  const long from = std::max(0L, size - 1024);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  std::fseek(f, from, SEEK_SET);
  if (std::fread(tail.data(), 1, tail.size(), f) != tail.size()) throw std::runtime_error("cannot read the file's end");
  // Searches backwards, since a file that was already updated can hold an earlier startxref within
  // the tail.
  const std::size_t at = tail.rfind("startxref");
  if (at == std::string::npos) throw std::runtime_error("the file has no startxref");
  // Skips the nine letters of the keyword, and atoll skips the line break:
  // "startxref\n48213\n%%EOF" gives 48213.
  return std::atoll(tail.c_str() + at + 9);
}

// Appends `changed` to the file as an incremental update: the objects'
// new forms, a cross-reference section for them and a trailer pointing
// back at the one before. The pages and their content are not rewritten,
// so a long report costs no more than its changed objects.
void appendUpdate(const std::string& path, QPDF& pdf, const Changed& changed) {
  // Mode "r+b" keeps the existing bytes; "wb" would empty the file that qpdf still reads objects
  // from.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "r+b"), &std::fclose);
  if (!f) throw std::runtime_error(std::strerror(errno));
  const long long prev = lastXref(f.get());
  std::fseek(f.get(), 0, SEEK_END);
  long long offset = std::ftell(f.get());
  std::map<int, std::pair<long long, int>> where;  // id: offset, generation
  // The whole update is gathered here before anything is written, so positions can be computed as
  // the old file's size plus the text so far. For a file of 5000 bytes, the first object starts at
  // 5001, after this line break.
  std::string out = "\n";
  for (QPDFObjectHandle o : changed.objects()) {
    where[o.getObjectID()] = {offset + static_cast<long long>(out.size()), o.getGeneration()};
    out += std::to_string(o.getObjectID()) + " " + std::to_string(o.getGeneration()) + " obj\n";
    if (o.isStream()) {
      // Takes the data as stored, without decoding, so any /Filter in the dictionary still
      // describes it.
      const std::shared_ptr<Buffer> data = o.getRawStreamData();
      QPDFObjectHandle dict = o.getDict();
      dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(data->getSize())));
      out += dict.unparse() + "\nstream\n";
      out.append(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
      out += "\nendstream";
    } else {
      // Writes the object's content; plain unparse would give only a reference such as "12 0 R".
      out += o.unparseResolved();
    }
    out += "\nendobj\n";
  }
  const long long xref = offset + static_cast<long long>(out.size());
  out += "xref\n";
  // Each run of consecutive ids becomes one subsection, relying on the map's ascending order: ids
  // 3, 4 and 7 give "3 2" and then "7 1".
  for (auto it = where.begin(); it != where.end();) {
    auto end = it;
    int count = 0;
    while (end != where.end() && end->first == it->first + count) ++end, ++count;
    out += std::to_string(it->first) + " " + std::to_string(count) + "\n";
    for (; it != end; ++it) {
      char entry[32];
      // Each entry must be exactly 20 bytes, including the space and line break at its end,
      // because readers find entries by multiplication.
      std::snprintf(entry, sizeof entry, "%010lld %05d n \n", it->second.first, it->second.second);
      out += entry;
    }
  }
  QPDFObjectHandle trailer = pdf.getTrailer();
  int size = trailer.getKey("/Size").isInteger() ? trailer.getKey("/Size").getIntValueAsInt() : 0;
  // /Size is one more than the highest object number: an old size of 40 with new objects 40 and 41
  // becomes 42.
  if (!where.empty()) size = std::max(size, where.rbegin()->first + 1);
  QPDFObjectHandle next = QPDFObjectHandle::newDictionary();
  next.replaceKey("/Size", QPDFObjectHandle::newInteger(size));
  next.replaceKey("/Root", trailer.getKey("/Root"));
  if (trailer.hasKey("/Info")) next.replaceKey("/Info", trailer.getKey("/Info"));
  // Leads readers to the earlier section for every object not repeated here.
  next.replaceKey("/Prev", QPDFObjectHandle::newInteger(prev));
  if (trailer.getKey("/ID").isArray()) {
    next.replaceKey("/ID", trailer.getKey("/ID"));
  } else {
    // One identifier for both halves: the file's first form and this one.
    std::random_device random;
    std::string bytes;
    for (int i = 0; i < 16; ++i) bytes += static_cast<char>(random() & 0xff);
    const std::string id = QUtil::hex_encode(bytes);
    next.replaceKey("/ID", QPDFObjectHandle::parse("[<" + id + "> <" + id + ">]"));
  }
  out += "trailer\n" + next.unparse() + "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  // The flush brings out errors, such as a full disk, that buffering would otherwise hide until
  // the close, whose result is not looked at.
  if (std::fwrite(out.data(), 1, out.size(), f.get()) != out.size() || std::fflush(f.get()) != 0)
    throw std::runtime_error(std::strerror(errno));
}

}  // namespace

void finishPdf(const std::string& path, const PdfFinish& finish) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);  // cairo's few slips (a resource named twice) are mended below
    pdf.processFile(path.c_str());
    Changed changed;
    QPDFObjectHandle root = pdf.getRoot();
    if (!finish.language.empty()) root.replaceKey("/Lang", QPDFObjectHandle::newUnicodeString(finish.language));
    root.replaceKey("/MarkInfo", QPDFObjectHandle::parse("<< /Marked true >>"));
    changed.add(root);
    giveAlts(root.getKey("/StructTreeRoot"), finish.figureAlts, changed);
    if (finish.pdfA) makePdfA(pdf, finish, changed);
    // cairo 1.16 names a picture it paints again in one page's resources
    // twice; each page's resources, read once, are written with one name each.
    for (QPDFObjectHandle page : pdf.getAllPages()) {
      // Nothing is edited here: adding the object is enough, because qpdf's parsed dictionary
      // holds each name once and is written out in that form.
      QPDFObjectHandle resources = page.getKey("/Resources");
      if (resources.isDictionary() && resources.getKey("/XObject").isDictionary())
        changed.add(resources.isIndirect() ? resources : page);
    }
    // Must come last, as objects are turned into bytes here and later edits would be lost.
    appendUpdate(path, pdf, changed);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot add the language, alternative texts and archive data: ") + e.what());
  }
}

}  // namespace quorlin::render
