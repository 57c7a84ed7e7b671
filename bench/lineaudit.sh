#!/usr/bin/env bash
# Measures lineaudit -nt8 against a wordscan pass on 8 threads over the same
# files (a word that no line holds, so both read every line), on a generated
# tree of about 20,500 files and 200 MB in /tmp: mostly LF files, some in
# CR LF, with the odd tab, long line and trailing blank. The cache is warmed
# first, output goes to /dev/null, and each figure is the best of three runs.
#
#   bench/lineaudit.sh [path/to/bin]   (default: build/release/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/bin}")
for p in lineaudit wordscan; do
  [[ -x $bin/$p ]] || { echo "no $p in $bin: build the release preset first" >&2; exit 1; }
done

tree=$(mktemp -d /tmp/lineaudit-bench-XXXXXX)
trap 'rm -rf "$tree"' EXIT

echo "generating the tree in $tree ..."
python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(11)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz_(){};") for _ in range(rng.randint(2, 9)))
         for _ in range(2000)]
def line():
    parts = [rng.choice(words) for _ in range(rng.randint(2, 12))]
    text = b" ".join(parts)
    r = rng.random()
    if r < 0.01:
        text = b"\t" + text
    elif r < 0.02:
        text += b" "
    elif r < 0.03:
        text = text * 4
    return text
lines = [line() for _ in range(200000)]
lf = b"\n".join(lines) + b"\n"
crlf = b"\r\n".join(lines) + b"\r\n"
total = files = 0
for d in range(250):
    sub = os.path.join(root, "d%03d" % (d // 25), "s%03d" % d)
    os.makedirs(sub, exist_ok=True)
    for f in range(82):
        pool = crlf if rng.random() < 0.05 else lf
        size = 9000 if rng.random() > 0.01 else 400000
        start = pool.index(b"\n", rng.randrange(len(pool) - size)) + 1
        data = pool[start:start + size]
        data = data[:data.rfind(b"\n") + 1]
        with open(os.path.join(sub, "f%03d.c" % f), "wb") as out:
            out.write(data)
        total += len(data)
        files += 1
print("files %d, bytes %d (%.0f MB)" % (files, total, total / 1e6))
PY

cd "$tree"
"$bin/wordscan" 8 quuxneedle "*.c" > /dev/null  # warms the cache
echo "finding lines: $("$bin/lineaudit" -nt8 u '*.c' | wc -l)"

best() {
  local best=999999 start end t
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$@" > /dev/null || true
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    best=$(echo "if ($t < $best) $t else $best" | bc -l)
  done
  echo "$best"
}

audit=$(best "$bin/lineaudit" -nt8 u '*.c')
scan=$(best "$bin/wordscan" 8 quuxneedle '*.c')
audit1=$(best "$bin/lineaudit" -nt1 u '*.c')
scan1=$(best "$bin/wordscan" 1 quuxneedle '*.c')
printf '%-26s %9s\n' "run" "seconds"
printf '%-26s %9.3f\n' "lineaudit -nt8 u" "$audit" "wordscan 8 (no hits)" "$scan" \
  "lineaudit -nt1 u" "$audit1" "wordscan 1 (no hits)" "$scan1"
printf 'lineaudit / wordscan: %.2f x on 8 threads, %.2f x on 1 (goal: 1.2 x or less)\n' \
  "$(echo "$audit / $scan" | bc -l)" "$(echo "$audit1 / $scan1" | bc -l)"
