// Prints the text of each page of a PDF as pdf.js (the engine of Firefox's
// viewer) extracts it for search and copy: the items of a page joined, a
// line ending where pdf.js ends one; the pages as a JSON array of strings.
//
// usage: node pdf_text.mjs FILE.pdf
import { readFileSync } from "node:fs";

// pdf.js tells on standard output what it cannot render without a canvas;
// only its text is wanted here.
console.log = console.warn;
const { getDocument } = await import("pdfjs-dist/legacy/build/pdf.mjs");

const data = new Uint8Array(readFileSync(process.argv[2]));
const doc = await getDocument({ data, useSystemFonts: false, isEvalSupported: false, verbosity: 0 }).promise;
const pages = [];
for (let n = 1; n <= doc.numPages; ++n) {
  const content = await (await doc.getPage(n)).getTextContent();
  pages.push(content.items.map((item) => item.str + (item.hasEOL ? "\n" : "")).join(""));
}
process.stdout.write(JSON.stringify(pages) + "\n");
