#include "engine/render/pdf_finish.h"

// qpdf 11 without its older pointer type: std::shared_ptr throughout.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace quorlin::render {
namespace {

// Gives each /Figure under `node`, depth first, the next of `alts`.
void giveAlts(QPDFObjectHandle node, const std::vector<std::string>& alts, std::size_t& next, int depth = 0) {
  if (depth > 64 || !node.isDictionary()) return;  // cairo nests a few levels; a loop is no tree
  QPDFObjectHandle kids = node.getKey("/K");
  auto visit = [&](QPDFObjectHandle kid) {
    if (!kid.isDictionary() || !kid.hasKey("/S")) return;  // marked content, not an element
    if (kid.getKey("/S").isNameAndEquals("/Figure") && next < alts.size())
      kid.replaceKey("/Alt", QPDFObjectHandle::newUnicodeString(alts[next++]));
    giveAlts(kid, alts, next, depth + 1);
  };
  if (kids.isArray())
    for (int i = 0; i < kids.getArrayNItems(); ++i) visit(kids.getArrayItem(i));
  else
    visit(kids);
}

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
Dates datesOf(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char pdf[32], xmp[32];
  std::strftime(pdf, sizeof pdf, "D:%Y%m%d%H%M%S+00'00'", &utc);
  std::strftime(xmp, sizeof xmp, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return {pdf, xmp};
}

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
  x += "<xmp:CreateDate>" + date + "</xmp:CreateDate>\n<xmp:ModifyDate>" + date + "</xmp:ModifyDate>\n";
  x += "<xmp:MetadataDate>" + date + "</xmp:MetadataDate>\n";
  if (!producer.empty()) x += "<pdf:Producer>" + escapeXml(producer) + "</pdf:Producer>\n";
  // Room to edit the packet in place, as XMP packets keep.
  x += "</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n" + std::string(2000, ' ') + "\n<?xpacket end=\"w\"?>";
  return x;
}

void makePdfA(QPDF& pdf, const PdfFinish& finish) {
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
  QPDFObjectHandle info = trailer.getKey("/Info");
  const Dates dates = datesOf(finish.created);
  info.replaceKey("/CreationDate", QPDFObjectHandle::newString(dates.pdf));
  info.replaceKey("/ModDate", QPDFObjectHandle::newString(dates.pdf));

  QPDFObjectHandle metadata = QPDFObjectHandle::newStream(&pdf, xmpPacket(info, finish.language, dates.xmp));
  metadata.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
  metadata.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
  root.replaceKey("/Metadata", metadata);

  QPDFObjectHandle icc = QPDFObjectHandle::newStream(&pdf, profile);
  icc.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(3));
  QPDFObjectHandle intent = QPDFObjectHandle::parse(
      "<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (sRGB IEC61966-2.1)"
      " /RegistryName (http://www.color.org) /Info (sRGB IEC61966-2.1) >>");
  intent.replaceKey("/DestOutputProfile", icc);
  root.replaceKey("/OutputIntents", QPDFObjectHandle::newArray({intent}));

  // Every annotation (the links) printed with the page and never hidden.
  for (QPDFObjectHandle page : pdf.getAllPages()) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    for (int i = 0; i < annots.getArrayNItems(); ++i)
      if (QPDFObjectHandle a = annots.getArrayItem(i); a.isDictionary()) a.replaceKey("/F", QPDFObjectHandle::newInteger(4));
  }
}

// Removes the file it names unless released.
struct RemoveUnlessKept {
  std::filesystem::path path;
  bool kept = false;
  ~RemoveUnlessKept() {
    std::error_code ignored;
    if (!kept) std::filesystem::remove(path, ignored);
  }
};

}  // namespace

void finishPdf(const std::string& path, const PdfFinish& finish) {
  RemoveUnlessKept rewritten{path + ".qpdf"};
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);  // cairo's few slips (a resource named twice) are mended by the rewrite
    pdf.processFile(path.c_str());
    QPDFObjectHandle root = pdf.getRoot();
    if (!finish.language.empty()) root.replaceKey("/Lang", QPDFObjectHandle::newUnicodeString(finish.language));
    std::size_t next = 0;
    giveAlts(root.getKey("/StructTreeRoot"), finish.figureAlts, next);
    root.replaceKey("/MarkInfo", QPDFObjectHandle::parse("<< /Marked true >>"));
    if (finish.pdfA) makePdfA(pdf, finish);
    QPDFWriter writer(pdf, rewritten.path.c_str());
    writer.setDeterministicID(true);  // the same pages give the same file
    writer.write();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot add the language, alternative texts and archive data: ") + e.what());
  }
  std::error_code error;
  std::filesystem::rename(rewritten.path, path, error);
  if (error) throw std::runtime_error("cannot replace the file with its finished form: " + error.message());
  rewritten.kept = true;
}

}  // namespace quorlin::render
