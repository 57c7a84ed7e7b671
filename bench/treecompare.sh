#!/usr/bin/env bash
# Measures treecompare against diff -rq on generated trees in /tmp:
#  1. two identical trees of 24,000 files (about 190 MB each; every file is
#     read on both sides): treecompare -nt1 and -nt8 against diff -rq;
#  2. the same trees after many changes (a tenth of the files changed, some
#     resized, some removed, some added): treecompare -nt1 and -nt8, copies
#     included, against diff -rq alone and against diff -rq followed by
#     copying what it reports with cp;
#  3. peak memory (GNU time -v) of treecompare -nt8 on two identical trees of
#     200,000 small files.
# The cache is warmed first; a comparison of identical trees is timed as the
# best of three runs, every other figure is from one run.
#
#   bench/treecompare.sh [path/to/treecompare]   (default: build/release/bin/treecompare)
set -euo pipefail
cd "$(dirname "$0")/.."
tc=$(realpath "${1:-build/release/bin/treecompare}")
[[ -x $tc ]] || { echo "no treecompare at $tc: build the release preset first" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "GNU time (/usr/bin/time) is needed for the memory figure" >&2; exit 1; }

work=$(mktemp -d /tmp/treecompare-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT

# gen ROOT DIRS FILES_PER_DIR SIZE SEED: a tree of DIRS directories in two
# levels, each with FILES_PER_DIR files of about SIZE bytes.
gen() {
  python3 - "$@" <<'PY'
import os, random, sys
root, dirs, per, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
rng = random.Random(seed)
blob = rng.randbytes(1 << 22)
for d in range(dirs):
    sub = os.path.join(root, "d%03d" % (d // 20), "s%04d" % d)
    os.makedirs(sub, exist_ok=True)
    for f in range(per):
        n = size if rng.random() > 0.01 else size * 40
        at = rng.randrange(len(blob) - n)
        with open(os.path.join(sub, "f%04d.dat" % f), "wb") as out:
            out.write(blob[at:at + n])
PY
}

# change ROOT SEED: changes a tenth of the files (most in one byte, some in
# size), removes a fortieth and adds as many, and adds a few directories.
change() {
  python3 - "$@" <<'PY'
import os, random, sys
root, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs)
for p in rng.sample(files, len(files) // 10):
    with open(p, "r+b") as f:
        data = bytearray(f.read())
        if rng.random() < 0.2:
            data += b"grown"
        elif data:
            i = rng.randrange(len(data))
            data[i] ^= 0xFF
        f.seek(0)
        f.write(data)
        f.truncate()
for p in rng.sample(files, len(files) // 40):
    if os.path.exists(p):
        os.remove(p)
dirs = sorted(d for d, _, _ in os.walk(root))
for i in range(len(files) // 40):
    d = rng.choice(dirs)
    with open(os.path.join(d, "new%05d.dat" % i), "wb") as f:
        f.write(rng.randbytes(rng.randrange(1, 20000)))
for i in range(20):
    os.makedirs(os.path.join(rng.choice(dirs), "newdir%02d" % i, "inner"), exist_ok=True)
PY
}

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null 2>&1 || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

# The best of three runs of a command that writes nothing.
best3() {
  local best="" t
  for _ in 1 2 3; do
    t=$(seconds "$@")
    if [[ -z $best ]] || (( $(echo "$t < $best" | bc -l) )); then best=$t; fi
  done
  echo "$best"
}

# What diff -rq reports, copied as treecompare copies it.
diff_and_copy() {
  local old=$1 new=$2 out=$3
  diff -rq "$old" "$new" | while IFS= read -r line; do
    case $line in
      "Files $old/"*" and $new/"*" differ")
        rel=${line#"Files $old/"}; rel=${rel%%" and $new/"*}
        mkdir -p "$out/mod/$(dirname "$rel")" && cp "$new/$rel" "$out/mod/$rel" ;;
      "Only in $new"*)
        dir=${line#"Only in $new"}; dir=${dir%%": "*}; dir=${dir#/}; name=${line#*": "}
        mkdir -p "$out/add/$dir" && cp -r "$new/${dir:+$dir/}$name" "$out/add/$dir/" ;;
      "Only in $old"*)
        dir=${line#"Only in $old"}; dir=${dir%%": "*}; dir=${dir#/}; name=${line#*": "}
        mkdir -p "$out/del/$dir" && cp -r "$old/${dir:+$dir/}$name" "$out/del/$dir/" ;;
    esac
  done
}

cd "$work"
echo "generating two identical trees of 24,000 files ..."
gen old 300 80 7000 1
cp -r old new
echo "files: $(find old -type f | wc -l) per tree, $(du -sm old | cut -f1) MB per tree"
find old new -type f -exec cat {} + > /dev/null

declare -A t
t[diff]=$(best3 diff -rq old new)
t[tc1]=$(best3 "$tc" -nt1 old new out1)
t[tc8]=$(best3 "$tc" -nt8 old new out8)
[[ ! -e out1 && ! -e out8 ]] || { echo "identical trees made a difference directory" >&2; exit 1; }

echo "changing the new tree ..."
change new 2
find new -type f -exec cat {} + > /dev/null
t[diffm]=$(best3 diff -rq old new)
t[diffcp]=$(seconds diff_and_copy old new byhand)
t[tcm8]=$(seconds "$tc" -nt8 old new changed8)
t[tcm1]=$(seconds "$tc" -nt1 old new changed1)
report=$("$tc" -nt8 old new changed-again || true)
if diff -r byhand changed8 > /dev/null; then agree=yes; else agree=NO; fi
rm -rf byhand changed8 changed1 changed-again

echo "generating two identical trees of 200,000 small files ..."
rm -rf old new
gen big-old 2000 100 100 3
cp -r big-old big-new
peak=$( { /usr/bin/time -v "$tc" -nt8 big-old big-new big-out > /dev/null; } 2>&1 |
        awk -F': ' '/Maximum resident set size/ {print $2}')
bigsecs=$(best3 "$tc" -nt8 big-old big-new big-out)
bigdiff=$(best3 diff -rq big-old big-new)

printf '\n%-44s %9s\n' "identical trees, 24,000 files" "seconds"
printf '%-44s %9.3f\n' "diff -rq" "${t[diff]}"
printf '%-44s %9.3f\n' "treecompare -nt1" "${t[tc1]}"
printf '%-44s %9.3f\n' "treecompare -nt8" "${t[tc8]}"
printf '%-44s %9.2f\n' "time of -nt1 against diff -rq" "$(echo "${t[tc1]} / ${t[diff]}" | bc -l)"
printf '%-44s %9.2f\n' "time of -nt8 against diff -rq" "$(echo "${t[tc8]} / ${t[diff]}" | bc -l)"
printf '%-44s %9.2f\n' "speed-up of -nt8 over diff -rq" "$(echo "${t[diff]} / ${t[tc8]}" | bc -l)"
printf '\n%-44s %9s\n' "after many changes ($(echo $report | tr '\t' ' '))" "seconds"
printf '%-44s %9.3f\n' "diff -rq alone" "${t[diffm]}"
printf '%-44s %9.3f\n' "diff -rq, then cp of what it reports" "${t[diffcp]}"
printf '%-44s %9.3f\n' "treecompare -nt1" "${t[tcm1]}"
printf '%-44s %9.3f\n' "treecompare -nt8" "${t[tcm8]}"
printf '%-44s %9.2f\n' "time of -nt1 against diff -rq alone" "$(echo "${t[tcm1]} / ${t[diffm]}" | bc -l)"
printf '%-44s %9.2f\n' "time of -nt8 against diff -rq alone" "$(echo "${t[tcm8]} / ${t[diffm]}" | bc -l)"
printf '%-44s %9.2f\n' "speed-up of -nt8" "$(echo "${t[diffcp]} / ${t[tcm8]}" | bc -l)"
printf '%-44s %9s\n' "both made the same difference tree" "$agree"
printf '\n%-44s\n' "identical trees, 200,000 files each"
printf '%-44s %9s\n' "treecompare -nt8 peak resident set (KiB)" "$peak"
printf '%-44s %9.3f\n' "treecompare -nt8 seconds" "$bigsecs"
printf '%-44s %9.3f\n' "diff -rq seconds" "$bigdiff"
