#!/usr/bin/env python3
"""Writes the menu icon in the hicolor theme's sizes, drawn at each size by the program's own icon
renderer (native/config/icons/make_icons.py), so every size is as sharp as the configured ones.

    hicolor_icons.py <out-dir> <icon-name>     writes <out-dir>/<n>x<n>/apps/<icon-name>.png
"""
import importlib.util
import sys
from pathlib import Path

SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)


def renderer():
    path = Path(__file__).resolve().parents[1] / "config" / "icons" / "make_icons.py"
    spec = importlib.util.spec_from_file_location("make_icons", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(out_dir, name):
    icons = renderer()
    for size in SIZES:
        folder = Path(out_dir) / f"{size}x{size}" / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{name}.png").write_bytes(icons.png(size, icons.render(size)))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
