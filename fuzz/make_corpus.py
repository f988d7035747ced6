#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets whose inputs are binary
(ZIP archives, Deflate data) into fuzz/corpus/<target>/. The files are
committed; run this again only to change them."""
import hashlib
import io
import os
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def deflate(data: bytes) -> bytes:
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip_of(members, compression=zipfile.ZIP_DEFLATED) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 18, 21, 4, 6))
            info.compress_type = compression
            info.external_attr = 0o100644 << 16
            z.writestr(info, data)
    return out.getvalue()


def write(target: str, name: str, data: bytes) -> None:
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def content_intake() -> None:
    contents = [b"print('hello')\n", b"", b"x" * 3000, "naïve\n".encode()]
    by_digest = [(hashlib.sha256(c).hexdigest(), c) for c in contents]
    write("content_intake_fuzz", "upload.zip", zip_of(by_digest))
    # A member whose name is not the digest of its contents.
    write("content_intake_fuzz", "misnamed.zip", zip_of([("0" * 64, b"not zero\n")]))
    write("content_intake_fuzz", "stored.zip", zip_of(by_digest[:1], zipfile.ZIP_STORED))
    write("content_intake_fuzz", "project.zip",
          zip_of([("main.py", b"import lib\nlib.run()\n"), ("lib/__init__.py", b"def run():\n    print(1)\n"),
                  ("data/", b"")]))


def unpack_sources() -> None:
    sep = b"\n--8<--\n"
    main = b"main.py\n" + deflate(b"print('hello')\n")
    lib = b"pkg/lib.py\n" + deflate(b"def f():\n    return 2\n")
    write("unpack_sources_fuzz", "project.txt", sep.join([main, lib, b"pkg/data/\n"]))
    write("unpack_sources_fuzz", "escape.txt", sep.join([b"../outside.py\n" + deflate(b"x"), b"/abs\n" + deflate(b"y")]))
    write("unpack_sources_fuzz", "wrong_sums.txt", b"a.py\t5\tdeadbeef\n" + deflate(b"hello"))
    write("unpack_sources_fuzz", "twice.txt", sep.join([main, main, b"main.py/x\n" + deflate(b"z")]))


if __name__ == "__main__":
    content_intake()
    unpack_sources()
