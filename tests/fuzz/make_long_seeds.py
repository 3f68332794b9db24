"""Writes seed pages around the size of a working buffer (N = 100010 bytes): words, quoted values,
spans and alt texts of N - 1 bytes and longer."""
import os
import sys

N = 100010
folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
seeds = {
    "word-n-1": b"a" * (N - 1) + b" img src='x/a.jpg'>",
    "word-n": b"img" + b"g" * (N - 3) + b" src='x/a.jpg'>",
    "word-n+1": b"a" * (N + 1) + b">",
    "value-long": b"<img src='x/" + b"v" * (N + 5) + b".jpg'>",
    "alt-long": b"<img alt='" + b"c" * (N - 1) + b"' src='x/p.jpeg'>",
    "span-long": b"url(x/" + b"s" * (N + 5) + b")",
    "quote-never-closed": b"<li data-objurl='x/" + b"q" * (N * 2),
    "name-long": b"<li data-objurl='x/" + "图".encode() * 40000 + b".gif'>",
}
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
