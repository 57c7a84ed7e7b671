#!/usr/bin/env bash
# Measures linefix over a generated tree of at least 20,000 files with CR LF
# line ends in /tmp:
#   - a conversion to LF (linefix -nt8 u) against dos2unix run on the same
#     files by 8 parallel processes, each on a fresh copy of the tree;
#   - a second linefix run, with nothing left to change, against a wordscan
#     pass over the same files on 8 threads;
#   - a conversion on one thread (linefix -nt1 u) of a copy of the tree on
#     tmpfs (/dev/shm), where the system calls of each rewrite are what counts.
# The cache is warmed first; each figure is the best of three runs.
# Needs dos2unix, python3 and bc; the script changes nothing on the system
# and stops when one of them is missing.
#
#   bench/linefix.sh [path/to/bin]   (default: build/release/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/bin}")
linefix=$bin/linefix
wordscan=$bin/wordscan
for p in "$linefix" "$wordscan"; do
  [[ -x $p ]] || { echo "no $p: build the release preset first" >&2; exit 1; }
done
for tool in dos2unix python3 bc; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed: it is needed to run this benchmark" >&2; exit 1; }
done

work=$(mktemp -d /tmp/linefix-bench-XXXXXX)
shm=
[[ -d /dev/shm && -w /dev/shm ]] && shm=$(mktemp -d /dev/shm/linefix-bench-XXXXXX)
trap 'rm -rf "$work" ${shm:+"$shm"}' EXIT
master=$work/master

echo "generating the tree in $master ..."
python3 - "$master" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(11)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(2000)]
def line():
    return b" ".join(rng.choice(words) for _ in range(rng.randint(0, 14)))
pool = b"\r\n".join(line() for _ in range(100000)) + b"\r\n"
total = files = 0
for d in range(250):
    sub = os.path.join(root, "d%03d" % (d // 25), "s%03d" % d)
    os.makedirs(sub, exist_ok=True)
    for f in range(82):
        size = rng.randint(1000, 12000) if rng.random() > 0.01 else 300000
        start = pool.index(b"\r\n", rng.randrange(len(pool) - size)) + 2
        data = pool[start:start + size]
        data = data[:data.rfind(b"\r\n") + 2]
        with open(os.path.join(sub, "f%03d.txt" % f), "wb") as out:
            out.write(data)
        total += len(data)
        files += 1
print("files %d, bytes %d (%.0f MB)" % (files, total, total / 1e6))
PY

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
best() {  # the smaller of two figures
  if (( $(echo "$1 < $2" | bc -l) )); then echo "$1"; else echo "$2"; fi
}
fresh() {  # a fresh copy of the tree, its bytes in the cache
  rm -rf "$1"
  cp -a "$master" "$1"
  cat $(find "$1" -type f) > /dev/null 2>&1 || find "$1" -type f -exec cat {} + > /dev/null
  sync
}
dos2unix8() { find . -name '*.txt' -print0 | xargs -0 -P 8 -n 64 dos2unix -q; }

t_lf=999999 t_d2u=999999 t_same=999999 t_ws=999999 t_shm=999999
for round in 1 2 3; do
  fresh "$work/a"
  t_lf=$(best "$t_lf" "$(cd "$work/a" && seconds "$linefix" -nt8 u '*.txt')")
  fresh "$work/b"
  t_d2u=$(best "$t_d2u" "$(cd "$work/b" && seconds dos2unix8)")
  # Both conversions give the same files.
  diff -r "$work/a" "$work/b" > /dev/null || { echo "linefix and dos2unix differ" >&2; exit 1; }
  t_same=$(best "$t_same" "$(cd "$work/a" && seconds "$linefix" -nt8 u '*.txt')")
  t_ws=$(best "$t_ws" "$(cd "$work/a" && seconds "$wordscan" 8 quuxneedle '*.txt')")
  if [[ -n $shm ]]; then
    rm -rf "$shm/t"
    cp -a "$master" "$shm/t"
    t_shm=$(best "$t_shm" "$(cd "$shm/t" && seconds "$linefix" -nt1 u '*.txt')")
  fi
done
processed=$(cd "$work/a" && "$linefix" -nt8 u '*.txt' | tr -d '\n')
echo "last run: $processed"

printf '%-44s %9s\n' "run" "seconds"
printf '%-44s %9.3f\n' "linefix -nt8 u (CR LF to LF)" "$t_lf"
printf '%-44s %9.3f\n' "dos2unix -q, 8 parallel (xargs -P 8)" "$t_d2u"
printf '%-44s %9.3f\n' "linefix -nt8 u, nothing to change" "$t_same"
printf '%-44s %9.3f\n' "wordscan 8 over the same files" "$t_ws"
[[ -n $shm ]] && printf '%-44s %9.3f\n' "linefix -nt1 u on tmpfs (/dev/shm)" "$t_shm"
echo
printf 'dos2unix time / linefix time: %.2f (goal: at least 2)\n' "$(echo "$t_d2u / $t_lf" | bc -l)"
printf 'unchanged linefix time / wordscan time: %.2f (goal: at most 1.2)\n' "$(echo "$t_same / $t_ws" | bc -l)"
