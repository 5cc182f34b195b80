#!/usr/bin/python3
"""Parses an HTML file with html5lib and prints what it found as JSON: parse
errors, the title, the page's language, the page boxes and the text and
classes of every positioned item in document order, and any element that
markup in a value could have made.

usage: html_check.py FILE
"""
import json
import sys

import html5lib

NS = "{http://www.w3.org/1999/xhtml}"


def main():
    raw = open(sys.argv[1], "rb").read()
    parser = html5lib.HTMLParser(strict=False, namespaceHTMLElements=True)
    doc = parser.parse(raw, transport_encoding="utf-8")
    errors = ["%s at %s" % (e[1], e[0]) for e in parser.errors]
    title = doc.find(".//%stitle" % NS)
    pages = []
    for div in doc.iter(NS + "div"):
        if div.get("class") == "page":
            texts, classes = [], []
            for t in div.iter(NS + "div"):
                if "t" in (t.get("class") or "").split():
                    texts.append("".join(t.itertext()))
                    classes.append(t.get("class"))
            pages.append({"style": div.get("style"), "texts": texts, "classes": classes})
    injected = [el.tag.replace(NS, "") for el in doc.iter()
                if el.tag in (NS + "script", NS + "iframe", NS + "img", NS + "object")]
    styles = [s.text for s in doc.iter(NS + "style")]
    json.dump({"errors": errors, "title": title.text if title is not None else None,
               "lang": doc.get("lang"),
               "charset": raw[:200].decode("ascii", "replace").find('<meta charset="utf-8">') >= 0,
               "pages": pages, "injected": injected, "style": "".join(styles)},
              sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
