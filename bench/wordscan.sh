#!/usr/bin/env bash
# Measures wordscan against rg -nF -j N and grep -rnF on 1, 8 and 15 threads
# (15 or nproc, whichever is less), with a rare and a frequent word, on three
# generated trees: many small files (8,000 of header size), six copies of
# them (48,000), and 20 files of 50 MB. Each figure is the median of 5 to 15
# runs on a warm cache, wordscan and rg taking turns run by run so that their
# ratio holds on a loaded machine, output read from a pipe (so that no tool
# can see /dev/null and stop at its first hit). Needs rg.
#
#   bench/wordscan.sh [path/to/wordscan]   (default: build/release/bin/wordscan)
#
# WORDSCAN_BENCH_TREES=dir keeps the generated trees in dir for later runs.
set -euo pipefail
cd "$(dirname "$0")/.."
wordscan=$(realpath "${1:-build/release/bin/wordscan}")
[[ -x $wordscan ]] || { echo "no wordscan at $wordscan: build the release preset first" >&2; exit 1; }
for tool in rg python3; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

rare=quuxneedle
frequent=int
max=$(nproc)
threads=(1 8 $((max < 15 ? max : 15)))

results=$(mktemp /tmp/wordscan-bench-results-XXXXXX)
if [[ -n ${WORDSCAN_BENCH_TREES:-} ]]; then
  trees=$WORDSCAN_BENCH_TREES
  mkdir -p "$trees"
  trap 'rm -f "$results"' EXIT
else
  trees=$(mktemp -d /tmp/wordscan-bench-XXXXXX)
  trap 'rm -rf "$results" "$trees"' EXIT
fi

if [[ ! -f $trees/done ]]; then
  echo "generating the trees in $trees ..."
  python3 - "$trees" "$rare" <<'PY'
import os, random, sys
root, rare = sys.argv[1], sys.argv[2].encode()
rng = random.Random(7)
letters = b"abcdefghijklmnopqrstuvwxyz_"
names = [bytes(rng.choice(letters) for _ in range(rng.randint(2, 12))) for _ in range(3000)]
tokens = names + [b"int", b"char", b"const", b"struct", b"return", b"unsigned", b"(", b")",
                  b";", b"{", b"}", b"*", b"=", b"#define", b"/*", b"*/", b"0", b"1"] * 150
def line():
    r = rng.random()
    if r < 0.12:
        return b""
    parts = [rng.choice(tokens) for _ in range(rng.randint(1, 12))]
    if rng.random() < 0.00005:
        parts.insert(rng.randrange(len(parts) + 1), rare)
    indent = b"  " * rng.randint(0, 3)
    return indent + b" ".join(parts)
# A pool of lines, read at random offsets, keeps generation fast.
pool = b"\n".join(line() for _ in range(400000)) + b"\n"
def piece(size):
    start = rng.randrange(len(pool) - size - 1)
    start = pool.index(b"\n", start) + 1
    data = pool[start:start + size]
    return data[:data.rfind(b"\n") + 1]
small = os.path.join(root, "small")
files = total = 0
for d in range(200):
    sub = os.path.join(small, "d%02d" % (d // 20), "s%03d" % d)
    os.makedirs(sub, exist_ok=True)
    for f in range(40):
        size = int(min(400000, rng.lognormvariate(8.8, 1.0)))
        data = piece(max(size, 200))
        with open(os.path.join(sub, "f%03d.h" % f), "wb") as out:
            out.write(data)
        files += 1
        total += len(data)
print("small: %d files, %.0f MB" % (files, total / 1e6))
big = os.path.join(root, "big")
os.makedirs(big, exist_ok=True)
block = piece(len(pool) - 100)
for f in range(20):
    with open(os.path.join(big, "b%02d.txt" % f), "wb") as out:
        written = 0
        while written < 50000000:
            k = rng.randrange(len(block) // 2)
            k = block.index(b"\n", k) + 1
            chunk = block[k:]
            out.write(chunk)
            written += len(chunk)
print("big: 20 files of 50 MB")
PY
  mkdir -p "$trees/six"
  for i in 1 2 3 4 5 6; do cp -r "$trees/small" "$trees/six/c$i"; done
  touch "$trees/done"
fi

# Times the commands given, in the tree given, taking turns run by run (so
# that a change of the machine's load falls on all of them alike), each
# reading its output from a pipe as fast as it comes; prints each one's
# median in seconds.
measure() {
  python3 - "$@" <<'PY'
import os, shlex, statistics, subprocess, sys, time
cwd, commands = sys.argv[1], [shlex.split(c) for c in sys.argv[2:]]
def once(argv):
    start = time.perf_counter()
    p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    fd = p.stdout.fileno()
    while os.read(fd, 1 << 20):
        pass
    p.wait()
    return time.perf_counter() - start
for argv in commands:
    once(argv)  # warm-up
times = [[] for _ in commands]
runs, began = 0, time.perf_counter()
while runs < 15 and (runs < 5 or time.perf_counter() - began < 20):
    for i, argv in enumerate(commands):
        times[i].append(once(argv))
    runs += 1
print(" ".join("%.4f" % statistics.median(t) for t in times))
PY
}

printf '| corpus, word | hits | grep -rnF | %s |\n' \
  "$(for n in "${threads[@]}"; do printf 'wordscan / rg, %s thr. (s) | ' "$n"; done | sed 's/ | $//')"
printf '|---|---|---|%s\n' "$(for n in "${threads[@]}"; do printf -- '---|'; done)"
for corpus in small six big; do
  for word in "$rare" "$frequent"; do
    dir=$trees/$corpus
    hits=$(cd "$dir" && "$wordscan" 8 "$word" "" | wc -l)
    read -r g < <(measure "$dir" "grep -rnF -- $word .")
    row="| $corpus, $word | $hits | $(printf '%.3f s' "$g") |"
    for n in "${threads[@]}"; do
      read -r w r < <(measure "$dir" "$wordscan $n $word ''" "rg -nF -j $n -- $word")
      row+=$(printf ' **%.2fx** (%.3f / %.3f) |' "$(echo "$w / $r" | bc -l)" "$w" "$r")
    done
    echo "$row"
  done
done

echo
echo "peak memory, max RSS in KiB, frequent word (wordscan / rg):"
for corpus in six big; do
  dir=$trees/$corpus
  row="$corpus:"
  for n in "${threads[@]}"; do
    ws=$(cd "$dir" && /usr/bin/time -f %M "$wordscan" "$n" "$frequent" "" 2>&1 > /dev/null | tail -1)
    rgm=$(cd "$dir" && /usr/bin/time -f %M rg -nF -j "$n" -- "$frequent" 2>&1 > /dev/null | tail -1)
    row+=$(printf ' %s thr. %s / %s (%.2fx);' "$n" "$ws" "$rgm" "$(echo "$ws / $rgm" | bc -l)")
  done
  echo "$row"
done
