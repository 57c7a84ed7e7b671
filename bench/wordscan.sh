#!/usr/bin/env bash
# Measures wordscan on 1, 4 and 8 threads against a fixed-string recursive
# grep and, when it is installed, rg on as many threads, over a generated tree
# of at least 20,000 files and 200 MB in /tmp. The cache is warmed first,
# output goes to /dev/null, and each figure is from one run.
#
#   bench/wordscan.sh [path/to/wordscan]   (default: build/release/bin/wordscan)
set -euo pipefail
cd "$(dirname "$0")/.."
wordscan=$(realpath "${1:-build/release/bin/wordscan}")
[[ -x $wordscan ]] || { echo "no wordscan at $wordscan: build the release preset first" >&2; exit 1; }

word=quuxneedle
tree=$(mktemp -d /tmp/wordscan-bench-XXXXXX)
trap 'rm -rf "$tree"' EXIT

echo "generating the tree in $tree ..."
python3 - "$tree" "$word" <<'PY'
import os, random, sys
root, word = sys.argv[1], sys.argv[2].encode()
rng = random.Random(7)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(2000)]
def line():
    parts = [rng.choice(words) for _ in range(rng.randint(4, 16))]
    if rng.random() < 0.002:
        parts.insert(rng.randrange(len(parts) + 1), word)
    return b" ".join(parts)
# A pool of lines, reused at random offsets, keeps generation fast.
pool = b"\n".join(line() for _ in range(200000)) + b"\n"
total = files = 0
for d in range(250):
    sub = os.path.join(root, "d%03d" % (d // 25), "s%03d" % d)
    os.makedirs(sub, exist_ok=True)
    for f in range(82):
        size = 10800 if rng.random() > 0.01 else 400000
        start = rng.randrange(len(pool) - size)
        start = pool.index(b"\n", start) + 1
        data = pool[start:start + size]
        data = data[:data.rfind(b"\n") + 1]
        with open(os.path.join(sub, "f%03d.txt" % f), "wb") as out:
            out.write(data)
        total += len(data)
        files += 1
print("files %d, bytes %d (%.0f MB)" % (files, total, total / 1e6))
PY

cd "$tree"
# Warm the cache, and count the hits once.
grep -rnF -- "$word" . > /dev/null || true
hits=$("$wordscan" 8 "$word" "" | wc -l)
echo "hit lines: $hits"

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

declare -A t
t[grep]=$(seconds grep -rnF -- "$word")
for n in 1 4 8; do
  t[ws$n]=$(seconds "$wordscan" "$n" "$word" "")
done
have_rg=no
if command -v rg > /dev/null; then
  have_rg=yes
  for n in 1 4 8; do
    t[rg$n]=$(seconds rg -nF -j "$n" -- "$word")
  done
fi

printf '%-22s %9s\n' "run" "seconds"
printf '%-22s %9.3f\n' "grep -rnF" "${t[grep]}"
for n in 1 4 8; do
  printf '%-22s %9.3f\n' "wordscan $n threads" "${t[ws$n]}"
  [[ $have_rg == yes ]] && printf '%-22s %9.3f\n' "rg -nF -j $n" "${t[rg$n]}"
done
echo
echo "ratios (wordscan time / other time; below 1 means wordscan is faster):"
for n in 1 4 8; do
  line=$(printf 'wordscan %d threads: %.2f x grep' "$n" "$(echo "${t[ws$n]} / ${t[grep]}" | bc -l)")
  if [[ $have_rg == yes ]]; then
    line+=$(printf ', %.2f x rg -j %d' "$(echo "${t[ws$n]} / ${t[rg$n]}" | bc -l)" "$n")
  fi
  echo "$line"
done
[[ $have_rg == yes ]] || echo "(rg is not installed: no rg figures)"
