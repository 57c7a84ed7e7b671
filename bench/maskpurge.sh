#!/usr/bin/env bash
# Measures maskpurge against find -name MASK ! -type d -delete, each on a
# fresh copy of a generated tree in /tmp, a third of whose files the mask
# chooses, in two scenarios:
#   1. 24,000 small files in 300 directories: maskpurge -nt8 and -nt1;
#   2. one directory holding 200,000 small files: maskpurge -nt8.
# Both must leave the same tree. Output goes to /dev/null; each figure is the
# best of three runs.
#
#   bench/maskpurge.sh [path/to/maskpurge]   (default: build/release/bin/maskpurge)
set -euo pipefail
cd "$(dirname "$0")/.."
maskpurge=$(realpath "${1:-build/release/bin/maskpurge}")
[[ -x $maskpurge ]] || { echo "no maskpurge at $maskpurge: build the release preset first" >&2; exit 1; }

work=$(mktemp -d /tmp/maskpurge-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mask='*.tmp'

# gen ROOT DIRS FILES_PER_DIR: DIRS directories in two levels (ROOT itself
# when DIRS is 1), each with FILES_PER_DIR small files, every third a *.tmp.
gen() {
  echo "generating the tree in $1 ..."
  python3 - "$@" <<'PY'
import os, sys
root, dirs, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
width = max(3, len(str(per - 1)))
files = 0
for d in range(dirs):
    sub = root if dirs == 1 else os.path.join(root, "d%02d" % (d // 30), "s%03d" % d)
    os.makedirs(sub, exist_ok=True)
    for f in range(per):
        ext = (".tmp", ".c", ".h")[f % 3]
        with open(os.path.join(sub, "f%0*d%s" % (width, f, ext)), "wb") as out:
            out.write(b"x" * (f % 80 * 37))
        files += 1
print("files %d" % files)
PY
}

# best TREE COMMAND: the best of three runs of COMMAND, each in a fresh copy
# of TREE; what each run left is listed in $work/left.TREE.COMMAND.RUN.
best() {
  local tree=$1 best=999999 start end t
  shift
  for run in 1 2 3; do
    rm -rf "$work/copy"
    cp -a "$work/$tree" "$work/copy"
    sync
    cd "$work/copy"
    start=$(date +%s.%N)
    "$@" > /dev/null
    end=$(date +%s.%N)
    cd "$work"
    t=$(echo "$end - $start" | bc -l)
    best=$(echo "if ($t < $best) $t else $best" | bc -l)
    (cd "$work/copy" && find . | sort) > "$work/left.$tree.$1.$run"
  done
  echo "$best"
}

# same TREE: maskpurge and find left the same tree.
same() {
  cmp -s "$work/left.$1.purge.1" "$work/left.$1.findDelete.1" ||
    { echo "maskpurge and find left different trees in $1" >&2; exit 1; }
}

purge() { echo y | "$maskpurge" -nt8 "$mask"; }
purge1() { echo y | "$maskpurge" -nt1 "$mask"; }
findDelete() { find . -name "$mask" ! -type d -delete; }

gen "$work/tree" 300 80
gen "$work/flat" 1 200000

t_purge=$(best tree purge)
t_purge1=$(best tree purge1)
t_find=$(best tree findDelete)
same tree
f_purge=$(best flat purge)
f_find=$(best flat findDelete)
same flat
printf '%-34s %9s\n' "run (8,000 of 24,000 files)" "seconds"
printf '%-34s %9.3f\n' "maskpurge -nt8" "$t_purge" "maskpurge -nt1" "$t_purge1" "find -delete" "$t_find"
printf 'maskpurge -nt8 / find: %.2f x (goal: below 1)\n' "$(echo "$t_purge / $t_find" | bc -l)"
printf '\n%-34s %9s\n' "one directory (66,667 of 200,000)" "seconds"
printf '%-34s %9.3f\n' "maskpurge -nt8" "$f_purge" "find -delete" "$f_find"
printf 'maskpurge -nt8 / find: %.2f x (goal: at most 1)\n' "$(echo "$f_purge / $f_find" | bc -l)"
