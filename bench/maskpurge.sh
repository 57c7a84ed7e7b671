#!/usr/bin/env bash
# Measures maskpurge -nt8 against find -name MASK ! -type d -delete, each on
# a fresh copy of a generated tree of 24,000 small files in 300 directories
# in /tmp, a third of them chosen by the mask. Both must leave the same tree.
# Output goes to /dev/null; each figure is the best of three runs.
#
#   bench/maskpurge.sh [path/to/maskpurge]   (default: build/release/bin/maskpurge)
set -euo pipefail
cd "$(dirname "$0")/.."
maskpurge=$(realpath "${1:-build/release/bin/maskpurge}")
[[ -x $maskpurge ]] || { echo "no maskpurge at $maskpurge: build the release preset first" >&2; exit 1; }

work=$(mktemp -d /tmp/maskpurge-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mask='*.tmp'

echo "generating the tree in $work/tree ..."
python3 - "$work/tree" <<'PY'
import os, sys
root = sys.argv[1]
files = 0
for d in range(300):
    sub = os.path.join(root, "d%02d" % (d // 30), "s%03d" % d)
    os.makedirs(sub, exist_ok=True)
    for f in range(80):
        ext = (".tmp", ".c", ".h")[f % 3]
        with open(os.path.join(sub, "f%03d%s" % (f, ext)), "wb") as out:
            out.write(b"x" * (f * 37))
        files += 1
print("files %d" % files)
PY

best() {
  local best=999999 start end t
  for run in 1 2 3; do
    rm -rf "$work/copy"
    cp -a "$work/tree" "$work/copy"
    sync
    cd "$work/copy"
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    cd "$work"
    t=$(echo "$end - $start" | bc -l)
    best=$(echo "if ($t < $best) $t else $best" | bc -l)
    (cd "$work/copy" && find . | sort) > "$work/left.$1.$run"
  done
  echo "$best"
}

purge() { echo y | "$maskpurge" -nt8 "$mask"; }
purge1() { echo y | "$maskpurge" -nt1 "$mask"; }
findDelete() { find . -name "$mask" ! -type d -delete; }

t_purge=$(best purge)
t_purge1=$(best purge1)
t_find=$(best findDelete)
cmp -s "$work/left.purge.1" "$work/left.findDelete.1" || { echo "maskpurge and find left different trees" >&2; exit 1; }
printf '%-30s %9s\n' "run (8,000 of 24,000 files)" "seconds"
printf '%-30s %9.3f\n' "maskpurge -nt8" "$t_purge" "maskpurge -nt1" "$t_purge1" "find -delete" "$t_find"
printf 'maskpurge -nt8 / find: %.2f x (goal: below 1)\n' "$(echo "$t_purge / $t_find" | bc -l)"
