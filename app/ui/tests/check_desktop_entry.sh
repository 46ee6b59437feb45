#!/usr/bin/env bash
# The desktop entry passes desktop-file-validate, hands the app its link (%u), claims the
# korvidvpn:// scheme, and names an icon drawn in every size at the size its directory says.
set -euo pipefail
entry=$1
icons=$2
desktop-file-validate "$entry"
grep -Eq '^Exec=[^ ]*korvidvpn %u$' "$entry" || { echo "Exec does not pass the link as %u" >&2; exit 1; }
grep -Eq '^MimeType=(.*;)?x-scheme-handler/korvidvpn;' "$entry" || { echo "no korvidvpn:// handler" >&2; exit 1; }
icon=$(sed -n 's/^Icon=//p' "$entry")
python3 - "$icons" "$icon" <<'PY'
import struct, sys, pathlib
root, name = pathlib.Path(sys.argv[1]), sys.argv[2]
sizes = [16, 22, 24, 32, 48, 64, 128, 256, 512]
for n in sizes:
    png = root / f"{n}x{n}" / "apps" / f"{name}.png"
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{png} is no PNG"
    w, h = struct.unpack(">II", data[16:24])
    assert (w, h) == (n, n), f"{png} is {w}x{h}"
svg = root / "scalable" / "apps" / f"{name}.svg"
assert svg.read_text().startswith("<svg"), f"{svg} is no SVG"
print(f"{name}: {len(sizes)} sizes and a scalable icon")
PY
