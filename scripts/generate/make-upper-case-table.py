#!/usr/bin/env python3
"""Writes tests/platform/upper_case_bmp.inc: every code point of the Basic
Multilingual Plane (surrogates aside) that the C library's simple upper-case
mapping changes, with its upper case, as glibc's towupper gives it in the
C.UTF-8 locale. Both platforms' UpperCase are tested against this one table,
so that a name upper-cased on Windows matches the Linux build's. Run it again
after a C library update that the Linux test shows to have changed the
mapping."""

import ctypes
import ctypes.util
import os

LC_CTYPE_MASK = 1 << 0  # glibc: 1 << __LC_CTYPE, and __LC_CTYPE is 0

libc = ctypes.CDLL(ctypes.util.find_library("c"))
libc.newlocale.restype = ctypes.c_void_p
libc.newlocale.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p]
libc.towupper_l.restype = ctypes.c_uint
libc.towupper_l.argtypes = [ctypes.c_uint, ctypes.c_void_p]

locale = libc.newlocale(LC_CTYPE_MASK, b"C.UTF-8", None)
assert locale, "no C.UTF-8 locale"

pairs = []
for code in range(0x10000):
    if 0xD800 <= code <= 0xDFFF:
        continue
    upper = libc.towupper_l(code, locale)
    if upper != code:
        pairs.append((code, upper))

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                   "tests", "platform", "upper_case_bmp.inc")
with open(out, "w", encoding="ascii") as table:
    table.write("// Made by scripts/generate/make-upper-case-table.py from glibc's\n"
                "// towupper in C.UTF-8: each BMP code point the mapping changes, and\n"
                "// its upper case.\n")
    for code, upper in pairs:
        table.write("{0x%04X, 0x%04X},\n" % (code, upper))
print("%d code points" % len(pairs))
