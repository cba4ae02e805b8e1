#!/usr/bin/env bash
# Publishes the demo releases 1.0 and 1.1 (patch descriptions for the four
# data files, a copied JSON file and a Cyrillic text) into BUILDS-DIR, signed
# with the development key (tests/fixtures; never for real releases).
# Usage: scripts/publish-demo-release.sh RELEASE-TOOL BUILDS-DIR
set -euo pipefail
# One UTF-8 locale whatever the caller's: Wine maps non-ASCII file names only under one.
export LC_ALL=C.UTF-8
cd "$(dirname "$0")/.."
release_tool=$1
builds=$2
python3 - "$builds" <<'PY'
import os, sys, zipfile
builds = sys.argv[1]
for version in ("1.0", "1.1"):
    folder = os.path.join(builds, version)
    os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(os.path.join(folder, "patch.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for name in ("ch_sel", "ch1", "ch3", "ch4"):
            z.writestr(f"patch/{name}/data.win.json",
                       f'{{"target": "{name}", "lumvale_translation_version": "{version}"}}\n')
        z.writestr("patch/copy/ru_data.json", f'{{"version": "{version}"}}\n')
        z.writestr("patch/copy/chapter1/lang_ru.txt", "Привет, мир!\n")
with open(os.path.join(builds, "versions"), "w") as f:
    f.write("# demo releases, oldest first\n1.0\n1.1\n")
PY
"$release_tool" publish --key tests/fixtures/dev-release-key.pem --domain-tag LUMVALE-RELEASE-1 "$builds"
