#!/usr/bin/env bash
# How a restored world lies on disk against the original: its extent records (FIEMAP, as
# `filefrag -v` lists them), its disk use and the time `rm -rf` takes to remove it, on two
# shapes of world, on two CPUs (taskset -c 0,1) and on all. The world is backed up and
# restored with backup_bench's --zip and --unzip (zipDirs and unzipTo), by each
# backup_bench given (builds before and after a change), runs interleaved; the original is
# removed as a plain copy of it.
#
#   RUNS=3 DIR=/work/tmp bench/backup/restored_extents.sh <backup_bench> [<backup_bench> ...]
#   DIR=/work/tmp bench/backup/restored_extents.sh --holes   (what a hole costs, by its length)
#
# DIR must be on a real disk (not tmpfs). Shapes:
#   pages    2,000 small files of 1-16 pages of 4 KiB, 40 % of the pages zeros, scattered;
#            24 region files of 1-8 MiB in 4 KiB sectors, a third of them unused (zeros,
#            in runs of 1-16 sectors); one sparse file of 64 MiB holding 3 pages
#   many     30,000 small files of the same kind
set -euo pipefail
runs=${RUNS:-3}

gen_world() {  # <folder> <shape>
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, shape = sys.argv[1], sys.argv[2]
rng = random.Random(7)
PAGE = 4096
text = b''.join(b'{id:"minecraft:stone",Count:%db,Slot:%db}' % (i % 64, i % 27) for i in range(200))
def page():
    if rng.random() < 0.5:
        return rng.randbytes(PAGE)
    at = rng.randrange(len(text) - PAGE)
    return text[at:at + PAGE]
def write(rel, data):
    path = os.path.join(root, 'world', rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)
small = 2000 if shape == 'pages' else 30000
for i in range(small):
    pages = rng.randint(1, 16)
    write('dim%d/data/f%d.dat' % (i % 11, i),
          b''.join(b'\0' * PAGE if rng.random() < 0.4 else page() for _ in range(pages)))
if shape == 'pages':
    for i in range(24):
        sectors, out = rng.randint(256, 2048), []
        while len(out) < sectors:
            if rng.random() < 1 / 3 * 2 / 8.5:  # runs of 1-16 sectors, a third of them all
                out += [b'\0' * PAGE] * rng.randint(1, 16)
            else:
                out.append(page())
        write('region/r.%d.0.mca' % i, b''.join(out[:sectors]))
    path = os.path.join(root, 'world/region/sparse.dat')
    with open(path, 'wb') as f:
        for at in (0, 20 << 20, 50 << 20):
            f.seek(at)
            f.write(page())
        f.truncate(64 << 20)
PY
}

extents() {  # <folder>: the extent records of its files (filefrag without -v counts only
  # the physically discontiguous ones)
  find "$1" -type f -print0 | xargs -0 filefrag -s -v | grep -cE '^ *[0-9]+: '
}

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'; }

rm_time() {  # <cpus or "all"> <folder>: seconds to remove it
  sync
  local start end
  start=$(date +%s.%N)
  if [ "$1" = all ]; then rm -rf "$2"; else taskset -c "$1" rm -rf "$2"; fi
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

holes() {  # what a hole costs: 256 files of 4 MiB, 64 KiB of data between holes of each length
  local dir=$1/holes
  for len_kib in 0 64 256 1024 4096; do
    rm -rf "$dir"
    mkdir -p "$dir"
    python3 - "$dir" "$len_kib" <<'PY'
import os, sys
d, hole = sys.argv[1], int(sys.argv[2]) << 10
data = os.urandom(64 << 10)
for i in range(256):
    with open(os.path.join(d, 'f%d' % i), 'wb') as f:
        at = 0
        while at < 4 << 20:
            f.seek(at)
            f.write(data)
            at += len(data) + hole
        f.truncate(4 << 20)
PY
    sync
    echo "holes of $len_kib KiB: $(extents "$dir") extents, $(du -sk "$dir" | cut -f1) KiB on disk," \
      "rm -rf on 2 CPUs $(rm_time 0,1 "$dir") s"
  done
}

base=${DIR:-/work/tmp}/th-restored-extents-$$
mkdir -p "$base"
trap 'rm -rf "$base"' EXIT
if [ "${1:-}" = --holes ]; then
  holes "$base"
  exit 0
fi

benches=()
for b in "$@"; do benches+=("$(realpath "$b")"); done
for shape in pages many; do
  w=$base/$shape
  gen_world "$w/orig" "$shape"
  sync
  echo "$shape: $(find "$w/orig/world" -type f | wc -l) files; original: $(extents "$w/orig/world") extents," \
    "$(du -sk "$w/orig/world" | cut -f1) KiB on disk"
  for k in "${!benches[@]}"; do
    "${benches[k]}" --zip "$w/orig" "$w/b$k.zip" >/dev/null
    "${benches[k]}" --unzip "$w/b$k.zip" "$w/restored" >/dev/null
    sync
    same=yes
    cmp -s <(cd "$w/orig" && find world -type f -exec md5sum {} + | sort) \
      <(cd "$w/restored" && find world -type f -exec md5sum {} + | sort) || same=NO
    echo "  restored by ${benches[k]}: $(extents "$w/restored/world") extents," \
      "$(du -sk "$w/restored/world" | cut -f1) KiB on disk, same bytes: $same"
    rm -rf "$w/restored"
  done
  for cpus in 0,1 all; do
    orig_t=()
    declare -A rest_t=()
    for ((i = 0; i < runs; i++)); do
      cp -a "$w/orig/world" "$w/copy"
      orig_t+=("$(rm_time "$cpus" "$w/copy")")
      for k in "${!benches[@]}"; do
        "${benches[k]}" --unzip "$w/b$k.zip" "$w/again" >/dev/null
        rest_t[$k]+="$(rm_time "$cpus" "$w/again") "
      done
    done
    line="  rm -rf on $cpus CPUs, median of $runs: original $(printf '%s\n' "${orig_t[@]}" | median) s"
    for k in "${!benches[@]}"; do
      line+=", restored by #$((k + 1)) $(tr ' ' '\n' <<<"${rest_t[$k]}" | grep . | median) s"
    done
    echo "$line"
    unset rest_t
  done
  rm -rf "$w"
done
