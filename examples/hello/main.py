"""A small brenlo demo: prints a few lines while it works, reads its input
from data/input.txt and writes its findings to results/summary.txt."""

import os
import platform
import time

print("Hello from the container!")
print(f"Python {platform.python_version()} on {platform.node()}")

with open(os.path.join("data", "input.txt"), encoding="utf-8") as f:
    words = f.read().split()

total = 0
for step, word in enumerate(words, 1):
    total += len(word)
    print(f"  step {step}/{len(words)}: {word!r} has {len(word)} letters")
    time.sleep(0.3)

os.makedirs("results", exist_ok=True)
with open(os.path.join("results", "summary.txt"), "w", encoding="utf-8") as f:
    f.write(f"{len(words)} words, {total} letters in all\n")
    f.write(f"longest word: {max(words, key=len)}\n")

print("Wrote results/summary.txt")
