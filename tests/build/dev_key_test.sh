#!/usr/bin/env bash
# Which build types may carry the development key set: each row configures the
# build settings in a scratch folder and expects the configure to pass or fail.
# Usage: dev_key_test.sh <cmake> <source root> <scratch folder>
set -uo pipefail
cmake=$1 root=$2 scratch=$3
dev_key=fb2880005afe97990c43b4ea3ef1dc492c110c9b86fea638b03b649df0aa17a6
other_key=1111111111111111111111111111111111111111111111111111111111111111
other_signature=$(printf '2%.0s' $(seq 128))
dev_backup=b09381215676fd77d227838c4754d23807dffd7bf90d69a8f7b77bce422ac2d4
other_backup=3333333333333333333333333333333333333333333333333333333333333333

# expected | build type | further options
cases=(
  "pass|Debug|"
  "pass||"
  "fail|Release|"
  "fail|RelWithDebInfo|"
  "fail|MinSizeRel|"
  "fail|release|"
  "fail|Release|-DLUMVALE_RELEASE_KEY=${dev_key^^}"
  "fail|Release|-DLUMVALE_ALLOW_DEVELOPMENT_KEY=OFF"
  "pass|Release|-DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON"
  "pass|RelWithDebInfo|-DLUMVALE_ALLOW_DEVELOPMENT_KEY=ON"
  "fail|Release|-DLUMVALE_RELEASE_KEY=$other_key -DLUMVALE_SELFTEST_SIGNATURE=$other_signature"
  "fail|Release|-DLUMVALE_BACKUP_KEY=$other_backup"
  "fail|Release|-DLUMVALE_RELEASE_KEY=$other_key -DLUMVALE_SELFTEST_SIGNATURE=$other_signature -DLUMVALE_BACKUP_KEY=${dev_backup^^}"
  "pass|Release|-DLUMVALE_RELEASE_KEY=$other_key -DLUMVALE_SELFTEST_SIGNATURE=$other_signature -DLUMVALE_BACKUP_KEY=$other_backup"
)
mkdir -p "$scratch"
failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r expected type options <<<"$row"
  dir="$scratch/case"
  rm -rf "$dir"
  # shellcheck disable=SC2086  # several options in one field
  if "$cmake" -S "$root/tests/build/settings_project" -B "$dir" -DLUMVALE_ROOT="$root" \
      -DCMAKE_BUILD_TYPE="$type" $options >"$scratch/log" 2>&1; then
    got=pass
  else
    got=fail
  fi
  if [ "$got" != "$expected" ]; then
    echo "FAILED: build type '$type' $options: configure should $expected, did $got"
    cat "$scratch/log"
    failures=$((failures + 1))
  elif [ "$got" = fail ] && ! grep -q "LUMVALE_ALLOW_DEVELOPMENT_KEY=ON" "$scratch/log"; then
    echo "FAILED: build type '$type' $options: the error does not say how to allow the key"
    cat "$scratch/log"
    failures=$((failures + 1))
  else
    echo "ok: build type '$type' $options: $got"
  fi
done
rm -rf "$scratch"
exit $((failures > 0))
