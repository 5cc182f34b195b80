#!/usr/bin/python3
"""Prints the text layer of a PDF (pdftotext) as a reader compares it: in
compatibility-normal form (NFKC), so that Arabic shaped into presentation
forms reads as its letters, and without the bidi embedding marks that
pdftotext adds around right-to-left runs.

usage: pdf_text.py FILE
"""
import subprocess
import sys
import unicodedata

text = subprocess.run(["/usr/bin/pdftotext", "-enc", "UTF-8", sys.argv[1], "-"],
                      check=True, capture_output=True).stdout.decode("utf-8")
text = unicodedata.normalize("NFKC", text)
sys.stdout.write("".join(c for c in text if c not in "\u202a\u202b\u202c\u202d\u202e\u200e\u200f"))
