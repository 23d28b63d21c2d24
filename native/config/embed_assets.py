#!/usr/bin/env python3
"""Compiles the built web UI into the program: every file of dist/ becomes one brotli stream in a
blob that the assembler includes, with an index table and the CSP script hashes (SHA-256 of each
script asset, and of the one inline script of /index.html)."""
import base64
import hashlib
import re
import sys
from pathlib import Path

import brotli


def main() -> int:
    dist, out_dir = Path(sys.argv[1]), Path(sys.argv[2])
    out_dir.mkdir(parents=True, exist_ok=True)
    entries = []
    blob = bytearray()
    script_hashes = []
    inline_hash = ""
    for path in sorted(p for p in dist.rglob("*") if p.is_file()):
        key = "/" + path.relative_to(dist).as_posix()
        data = path.read_bytes()
        packed = brotli.compress(data, quality=9)
        entries.append((key, len(blob), len(packed), len(data)))
        blob += packed
        if key.endswith((".js", ".mjs")):
            script_hashes.append("'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'")
        if key == "/index.html":
            inline = re.findall(rb"<script>(.*?)</script>", data, re.S)
            if len(inline) > 1:
                print("index.html must hold exactly one inline script", file=sys.stderr)
                return 1
            if inline:
                inline_hash = "'sha256-" + base64.b64encode(hashlib.sha256(inline[0]).digest()).decode() + "'"
    (out_dir / "assets.bin").write_bytes(bytes(blob))

    def c_str(s: str) -> str:
        return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'

    lines = [
        "// Generated from the web UI's build output; do not edit.",
        '#include "config/assets.h"',
        "namespace morvid::config {",
        "extern \"C\" const unsigned char morvid_assets_blob[];",
        "const std::vector<AssetEntry>& asset_entries() {",
        "  static const std::vector<AssetEntry> entries = {",
    ]
    for key, off, size, raw in entries:
        lines.append(f"    {{{c_str(key)}, {off}, {size}, {raw}}},")
    lines += [
        "  };",
        "  return entries;",
        "}",
        "const unsigned char* asset_blob() { return morvid_assets_blob; }",
        "const std::vector<std::string>& script_hashes() {",
        "  static const std::vector<std::string> h = {" + ", ".join(c_str(h) for h in script_hashes) + "};",
        "  return h;",
        "}",
        f"std::string index_inline_script_hash() {{ return {c_str(inline_hash)}; }}",
        "}  // namespace morvid::config",
    ]
    (out_dir / "assets_index.cpp").write_text("\n".join(lines) + "\n")
    blob_path = (out_dir / "assets.bin").as_posix()
    (out_dir / "assets_blob.S").write_text(
        '.section .rodata\n.global morvid_assets_blob\n.type morvid_assets_blob, @object\n'
        '.balign 16\nmorvid_assets_blob:\n'
        f'.incbin "{blob_path}"\n.byte 0\n.section .note.GNU-stack,"",@progbits\n'
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
