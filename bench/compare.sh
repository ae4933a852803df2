#!/usr/bin/env bash
# make bench: zorb against general-purpose compressors on the same bytes.
#
# Generates movies (bench/make_movie.cpp) into BENCH_DIR, reads each once so
# that it is in the page cache, then times zorb compress (one thread and
# every core), expand and verify, and gzip, libdeflate-gzip, pigz and zstd
# compressing and decompressing the movie file itself. Every command writes
# its output to a file in BENCH_DIR (verify writes none); zorb's without
# flushing it to the disk (--no-sync), as the peers' shell redirections do. Prints the medians
# of ROUNDS rounds and zorb's ratios to the peers, then the chunk-count
# series: the same bytes cut into N chunks with a member each, or owned by
# none.
#
# Environment:
#   BENCH_DIR     work folder (default build/bench); movies made with the
#                 same parameters are reused
#   ROUNDS        rounds per command (default 3; the table shows medians)
#   QUICK=1       200 MiB of each kind only, 1 round, series of 50 MiB up to
#                 100k chunks
#   SERIES        chunk counts of the series (default "1000 10000 100000
#                 500000 1000000"; empty: no series)
#   SERIES_TOTAL  bytes the series cuts (default 200M; 50M with QUICK=1)
#   MOVIES        movies as KIND:SIZE (default "generated:200M
#                 generated:1G realistic:300M media:1G")
#
# Each row also gives a physical bound: the row's CPU time spread over the
# cores it can use, plus reading its input from the page cache and writing
# its output into it at the rates this machine shows for a plain copy.
#
# Exits nonzero when any command failed; the table shows FAILED for it.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then
  ROUNDS=${ROUNDS:-1}
  MOVIES=${MOVIES:-generated:200M media:200M}
  SERIES=${SERIES-1000 10000 100000}
  SERIES_TOTAL=${SERIES_TOTAL:-50M}
else
  ROUNDS=${ROUNDS:-3}
  MOVIES=${MOVIES:-generated:200M generated:1G realistic:300M media:1G}
  SERIES=${SERIES-1000 10000 100000 500000 1000000}
fi
SERIES_TOTAL=${SERIES_TOTAL:-200M}
BENCH_DIR=${BENCH_DIR:-$ROOT/build/bench}
ZORB=$ROOT/build/release/tools/zorb/zorb
MAKE_MOVIE=$ROOT/build/release/bench/zorb_make_movie
START=$SECONDS

# ---- Set-up ----

# The peers and /usr/bin/time, installed the way `make deps` installs.
PACKAGES="gzip pigz zstd libdeflate-tools time"
missing=""
for p in $PACKAGES; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "installing:$missing"
    apt-get update -qq || exit 1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null || exit 1
  else
    echo "missing packages; run: sudo apt-get install -y --no-install-recommends$missing"
    exit 1
  fi
fi

make --no-print-directory build >/dev/null || { echo "make build failed"; exit 1; }
mkdir -p "$BENCH_DIR" || exit 1
LOG=$BENCH_DIR/compare.log
REPORT=$BENCH_DIR/report.txt
: >"$LOG"
: >"$REPORT"
TIMES=$BENCH_DIR/time.txt
FAILURES=()

# Prints to the terminal and into the report.
say() { printf '%s\n' "$*" | tee -a "$REPORT"; }
progress() { printf '  %s\n' "$*" >&2; }

# Makes BENCH_DIR/NAME.pkmv with zorb_make_movie ARGS, unless a file made
# with the same arguments by the same generator version is there.
ensure_movie() {
  local name=$1
  shift
  local file=$BENCH_DIR/$name.pkmv stamp=$BENCH_DIR/$name.params
  local want
  want="$* version=$("$MAKE_MOVIE" --generator-version)"
  if [ -f "$file" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    progress "reusing $name.pkmv"
  else
    rm -f "$file" "$stamp"
    progress "making $name.pkmv"
    "$MAKE_MOVIE" "$@" -o "$file" >"$BENCH_DIR/$name.summary" 2>>"$LOG" || {
      echo "zorb_make_movie $* failed (see $LOG)"
      exit 1
    }
    printf '%s' "$want" >"$stamp"
  fi
  cat "$file" >/dev/null
}

declare -A WALL CPU RSS SIZE FAIL

# run KEY OUTPUT COMMAND...: one timed run. OUTPUT (removed first; "" for
# none) is measured when the command succeeds. Writeback of earlier outputs
# is finished before the clock starts.
run() {
  local key=$1 out=$2
  shift 2
  [ -n "$out" ] && rm -f "$out"
  sync
  printf '$ %s\n' "$*" >>"$LOG"
  if /usr/bin/time -f '%e %U %S %M' -o "$TIMES" "$@" >>"$LOG" 2>&1; then
    local wall user sys rss
    read -r wall user sys rss <"$TIMES"
    WALL[$key]+="$wall "
    CPU[$key]+="$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }') "
    RSS[$key]+="$rss "
    [ -n "$out" ] && SIZE[$key]=$(stat -c %s "$out")
    progress "$(printf '%-28s %7.2f s' "$key" "$wall")"
    return 0
  fi
  FAIL[$key]=1
  FAILURES+=("$key")
  printf 'FAILED: %s\n' "$*" >>"$LOG"
  progress "$(printf '%-28s FAILED' "$key")"
  return 1
}

# copy_times NAME FILE BYTES SCRATCH: the wall seconds of reading FILE from
# the page cache and of writing BYTES into it (SCRATCH, removed after), in
# 1 MiB blocks, timed to the microsecond; the faster of two tries each, since
# the first write after others can wait for the kernel to find free pages,
# and a bound is the cost without waiting.
copy_times() {
  local name=$1 file=$2 bytes=$3 scratch=$4 t0 t1 read="" write="" try
  for try in 1 2; do
    sync
    t0=$EPOCHREALTIME
    dd if="$file" of=/dev/null bs=1M status=none
    t1=$EPOCHREALTIME
    read=$(awk -v a="$t0" -v b="$t1" -v m="$read" 'BEGIN { t = b - a; if (m != "" && m < t) t = m; printf "%.6f", t }')
    t0=$EPOCHREALTIME
    dd if=/dev/zero of="$scratch" bs=1M count=$(((bytes + 1048575) / 1048576)) status=none
    t1=$EPOCHREALTIME
    rm -f "$scratch"
    write=$(awk -v a="$t0" -v b="$t1" -v m="$write" 'BEGIN { t = b - a; if (m != "" && m < t) t = m; printf "%.6f", t }')
  done
  WALL[$name|read]+="$read "
  WALL[$name|write]+="$write "
}

# "${TO_FILE[@]}" FILE COMMAND...: the command with its standard output in
# FILE; the shell execs the command, so the times are the command's own.
TO_FILE=(sh -c 'out=$1; shift; exec "$@" >"$out"' sh)

median() {
  printf '%s\n' $1 | sort -g | awk '{ a[NR] = $1 }
    END { if (NR == 0) exit; print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# KEY's median wall time, or nothing when it failed or never ran.
wall_of() { [ -z "${FAIL[$1]:-}" ] && median "${WALL[$1]:-}"; }

# "x1.23": a / b, or "-" when either is missing.
ratio() {
  if [ -z "$1" ] || [ -z "$2" ]; then
    echo "-"
  else
    awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "x%.2f", a / b }'
  fi
}

# ---- The peers ----

# name | compress command (the input appended) | decompressor name | its
# command (the compressed file appended); no decompressor for zstd -T0, whose
# output zstd -d reads like any other.
PEERS=(
  "gzip -6|gzip -6 -c|gzip -d|gzip -d -c"
  "libdeflate-gzip -6|libdeflate-gzip -6 -c|libdeflate-gunzip|libdeflate-gunzip -c"
  "pigz -6|pigz -6 -c|pigz -d|pigz -d -c"
  "zstd -3|zstd -3 -T1 -q -c|zstd -d|zstd -d -q -c"
  "zstd -3 -T0|zstd -3 -T0 -q -c||"
)

# ---- One movie: every command, ROUNDS times ----

bench_movie() {
  local name=$1 file=$BENCH_DIR/$1.pkmv
  local insize
  insize=$(stat -c %s "$file")
  local box=$BENCH_DIR/out
  mkdir -p "$box"
  local checked=""
  for ((r = 1; r <= ROUNDS; r++)); do
    progress "$name: round $r of $ROUNDS"
    cat "$file" >/dev/null
    # What reading the movie from the page cache and writing as many bytes
    # into it cost here, for the rows' physical bound.
    copy_times "$name" "$file" "$insize" "$box/write.out"
    run "$name|zorb compress -T 1" "$box/t1.zorb" "$ZORB" compress -q -f --no-sync -T 1 "$file" -o "$box/t1.zorb"
    run "$name|zorb compress" "$box/all.zorb" "$ZORB" compress -q -f --no-sync "$file" -o "$box/all.zorb"
    local container=$box/all.zorb
    [ -f "$container" ] || container=$box/t1.zorb
    if [ -f "$container" ]; then
      run "$name|zorb expand" "$box/expanded.pkmv" "$ZORB" expand -q -f --no-sync "$container" -o "$box/expanded.pkmv"
      run "$name|zorb verify" "" "$ZORB" verify -q "$file" "$container"
      if [ -z "$checked" ] && [ -f "$box/expanded.pkmv" ]; then
        if cmp -s "$file" "$box/expanded.pkmv"; then
          EXPANDED[$name]=same
        else
          EXPANDED[$name]=differs
        fi
      fi
    else
      run "$name|zorb expand" "" false
      run "$name|zorb verify" "" false
    fi
    rm -f "$box"/*.zorb "$box/expanded.pkmv"
    local peer
    for peer in "${PEERS[@]}"; do
      local label cmd dlabel dcmd
      IFS='|' read -r label cmd dlabel dcmd <<<"$peer"
      run "$name|$label" "$box/peer.out" "${TO_FILE[@]}" "$box/peer.out" $cmd "$file"
      if [ -f "$box/peer.out" ] && [ -n "$dlabel" ]; then
        run "$name|$dlabel" "$box/peer.dec" "${TO_FILE[@]}" "$box/peer.dec" $dcmd "$box/peer.out"
        # The round trip must give the file back, or the times mean nothing.
        if [ -z "$checked" ] && [ -f "$box/peer.dec" ] && ! cmp -s "$file" "$box/peer.dec"; then
          FAIL["$name|$dlabel"]=1
          FAILURES+=("$name|$dlabel (output differs)")
        fi
      fi
      rm -f "$box/peer.out" "$box/peer.dec"
    done
    checked=1
  done
}

declare -A EXPANDED  # same or differs: zorb expand's movie against the source

# row KEY LABEL BYTES [READ WRITTEN CORES]: one line of the table; with the
# bytes the command reads and writes and the cores it can use, its physical
# bound (CPU / cores + page-cache read + write) and wall / bound.
row() {
  local key=$1 label=$2 bytes=$3 reads=${4:-} writes=${5:-} cores=${6:-1}
  if [ -n "${FAIL[$key]:-}" ] || [ -z "${WALL[$key]:-}" ]; then
    say "$(printf '  %-26s %8s' "$label" FAILED)"
    return
  fi
  local wall cpu rss size speed
  wall=$(median "${WALL[$key]}")
  cpu=$(median "${CPU[$key]}")
  rss=$(median "${RSS[$key]}")
  size=${SIZE[$key]:-}
  speed=$(awk -v b="$bytes" -v t="$wall" 'BEGIN { if (t > 0) printf "%.0f", b / 1048576 / t; else print "-" }')
  local out="-" fraction="-"
  if [ -n "$size" ]; then
    out=$(mib "$size")
    fraction=$(awk -v s="$size" -v b="$bytes" 'BEGIN { printf "%.3f", s / b }')
  fi
  rss=$(awk -v k="$rss" 'BEGIN { print k / 1024 }')
  [ "$writes" = out ] && writes=${size:-0}
  local bound="-" over="-"
  if [ -n "$reads" ] && [ -n "$RATE_READ" ] && [ -n "$RATE_WRITE" ]; then
    bound=$(awk -v c="$cpu" -v n="$cores" -v r="$reads" -v w="$writes" -v rr="$RATE_READ" -v rw="$RATE_WRITE" \
      'BEGIN { printf "%.2f", c / n + r / rr + w / rw }')
    over=$(ratio "$wall" "$bound")
  fi
  say "$(printf '  %-26s %8.2f %8.2f %9.1f %10s %7s %7s %8s %7s' "$label" "$wall" "$cpu" "$rss" "$out" "$fraction" \
    "$speed" "$bound" "$over")"
}

# compare_line LABEL KEY_A KEY_B [nosize]: wall and output size of A over B.
compare_line() {
  local label=$1 a=$2 b=$3 sizes=${4:-}
  local wa wb
  wa=$(wall_of "$a")
  wb=$(wall_of "$b")
  local sa=${SIZE[$a]:-} sb=${SIZE[$b]:-}
  [ -n "${FAIL[$a]:-}" ] && sa=""
  [ -n "${FAIL[$b]:-}" ] && sb=""
  if [ "$sizes" = nosize ]; then
    say "$(printf '  %-44s wall %7s' "$label" "$(ratio "$wa" "$wb")")"
  else
    say "$(printf '  %-44s wall %7s   size %7s' "$label" "$(ratio "$wa" "$wb")" "$(ratio "$sa" "$sb")")"
  fi
}

report_movie() {
  local name=$1 file=$BENCH_DIR/$1.pkmv
  local insize
  insize=$(stat -c %s "$file")
  say ""
  local made
  made=$(sed 's/^[^:]*: [^,]*, //; s/, [0-9.]* s$//' "$BENCH_DIR/$name.summary" 2>/dev/null)
  say "== $name: $(mib "$insize") MiB movie file; $made =="
  # Bytes per second of a plain page-cache read and write of the movie.
  RATE_READ="" RATE_WRITE=""
  local rt wt
  rt=$(wall_of "$name|read")
  wt=$(wall_of "$name|write")
  [ -n "$rt" ] && RATE_READ=$(awk -v b="$insize" -v t="$rt" 'BEGIN { if (t > 0) printf "%.0f", b / t }')
  [ -n "$wt" ] && RATE_WRITE=$(awk -v b="$insize" -v t="$wt" 'BEGIN { if (t > 0) printf "%.0f", b / t }')
  say "$(printf '  %-26s %8s %8s %9s %10s %7s %7s %8s %7s' command "wall s" "cpu s" "RSS MiB" "out MiB" "out/in" "MiB/s" \
    "bound s" "/bound")"
  local cores container
  cores=$(nproc)
  container=${SIZE[$name|zorb compress]:-${SIZE[$name|zorb compress -T 1]:-0}}
  row "$name|zorb compress -T 1" "zorb compress -T 1" "$insize" "$insize" out 1
  row "$name|zorb compress" "zorb compress" "$insize" "$insize" out "$cores"
  row "$name|zorb expand" "zorb expand" "$insize" "$container" "$insize" "$cores"
  row "$name|zorb verify" "zorb verify" "$insize" $((insize + container)) 0 "$cores"
  local peer label cmd dlabel dcmd
  for peer in "${PEERS[@]}"; do
    IFS='|' read -r label cmd dlabel dcmd <<<"$peer"
    cores=1
    case $label in "pigz -6" | "zstd -3 -T0") cores=$(nproc) ;; esac
    row "$name|$label" "$label" "$insize" "$insize" out "$cores"
  done
  for peer in "${PEERS[@]}"; do
    IFS='|' read -r label cmd dlabel dcmd <<<"$peer"
    [ -z "$dlabel" ] && continue
    row "$name|$dlabel" "$dlabel" "$insize" "${SIZE[$name|$label]:-0}" "$insize" 1
  done
  say "  (MiB/s: movie file bytes per wall second; decompressors write the movie file back, so out/in is 1)"
  say "  (bound: CPU s over the cores the command can use (1, or $(nproc) for zorb's default, pigz and zstd -T0)"
  say "   + its input read and its output written at this machine's page-cache rates: read" \
    "$(awk -v r="${RATE_READ:-0}" 'BEGIN { printf "%.0f", r / 1048576 }') MiB/s, write" \
    "$(awk -v r="${RATE_WRITE:-0}" 'BEGIN { printf "%.0f", r / 1048576 }') MiB/s; /bound above 1: time lost to waiting)"
  say "  zorb against its peers (above 1: zorb slower or larger):"
  compare_line "zorb compress -T 1 / libdeflate-gzip -6" "$name|zorb compress -T 1" "$name|libdeflate-gzip -6"
  compare_line "zorb compress -T 1 / zstd -3" "$name|zorb compress -T 1" "$name|zstd -3"
  compare_line "zorb compress (all cores) / pigz -6" "$name|zorb compress" "$name|pigz -6"
  compare_line "zorb compress (all cores) / zstd -3 -T0" "$name|zorb compress" "$name|zstd -3 -T0"
  compare_line "zorb expand / libdeflate-gunzip" "$name|zorb expand" "$name|libdeflate-gunzip" nosize
  compare_line "zorb expand / zstd -d" "$name|zorb expand" "$name|zstd -d" nosize
  if [ "${EXPANDED[$name]:-}" = same ]; then
    say "  zorb expand gave back the movie file byte for byte."
  elif [ "${EXPANDED[$name]:-}" = differs ]; then
    say "  zorb expand's movie differs from the source file: bitmaps that ask for JPEG are stored as JPEG (lossy),"
    say "  so zorb's size is not a like-for-like comparison here; the peers are lossless on the whole file."
  fi
}

# ---- The run ----

say "zorb against its peers: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')),"
say "$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) of memory; $ROUNDS round(s), medians;" \
  "work folder $BENCH_DIR"
say "peers: $(gzip --version | head -n 1); $(pigz --version 2>&1);" \
  "libdeflate-gzip $(dpkg-query -W -f '${Version}' libdeflate-tools);"
say "       $(zstd --version | sed 's/^\*\*\* //; s/, by.*//')"

for entry in $MOVIES; do
  kind=${entry%%:*}
  size=${entry#*:}
  name=$kind-$size
  ensure_movie "$name" "$kind" "$size"
  bench_movie "$name"
  report_movie "$name"
done

if [ -n "$SERIES" ]; then
  for n in $SERIES; do
    for kind in members ownerless; do
      ensure_movie "$kind-$n-$SERIES_TOTAL" "$kind" "$n" --total "$SERIES_TOTAL"
    done
    # The two kinds of one N take turns round by round, so that both meet
    # the machine in the same state: on a virtual machine, memory freed a
    # moment ago is much cheaper to take again than memory freed long ago,
    # and a kind run three times in a row would have the other's leftovers
    # only once.
    for ((r = 1; r <= ROUNDS; r++)); do
      for kind in members ownerless; do
        name=$kind-$n-$SERIES_TOTAL
        file=$BENCH_DIR/$name.pkmv
        progress "$name: round $r of $ROUNDS"
        cat "$file" >/dev/null
        run "$name|zorb compress" "$BENCH_DIR/out/series.zorb" \
          "$ZORB" compress -q -f --no-sync "$file" -o "$BENCH_DIR/out/series.zorb"
        run "$name|libdeflate-gzip -6" "$BENCH_DIR/out/series.gz" "${TO_FILE[@]}" "$BENCH_DIR/out/series.gz" \
          libdeflate-gzip -6 -c "$file"
        rm -f "$BENCH_DIR/out/series.zorb" "$BENCH_DIR/out/series.gz"
      done
    done
  done
  say ""
  say "== Chunk-count series: $SERIES_TOTAL of the same bytes cut into N chunks; zorb compress on every core =="
  say "   members: one member a chunk, in score order; ownerless: chunks no member owns, written in index order"
  head=(N kind "file MiB" "zorb s" "zorb MiB" "zorb RSS" "ldef s" "ldef MiB" "wall" "size" "us/chunk")
  say "$(printf '  %8s %-10s %8s %8s %9s %9s %9s %9s %8s %8s %8s' "${head[@]}")"
  for n in $SERIES; do
    for kind in members ownerless; do
      name=$kind-$n-$SERIES_TOTAL
      file=$BENCH_DIR/$name.pkmv
      z="$name|zorb compress" g="$name|libdeflate-gzip -6"
      zw=$(wall_of "$z")
      gw=$(wall_of "$g")
      zs=${SIZE[$z]:-}
      gs=${SIZE[$g]:-}
      [ -n "${FAIL[$z]:-}" ] && zs=""
      zrss="-"
      [ -n "$zw" ] && zrss=$(awk -v k="$(median "${RSS[$z]}")" 'BEGIN { printf "%.0f", k / 1024 }')
      per="-"
      [ -n "$zw" ] && per=$(awk -v t="$zw" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / n }')
      say "$(printf '  %8s %-10s %8s %8s %9s %9s %9s %9s %8s %8s %8s' "$n" "$kind" "$(mib "$(stat -c %s "$file")")" \
        "${zw:-FAILED}" "$([ -n "$zs" ] && mib "$zs" || echo -)" "$zrss" "${gw:-FAILED}" \
        "$([ -n "$gs" ] && mib "$gs" || echo -)" "$(ratio "$zw" "$gw")" "$(ratio "$zs" "$gs")" "$per")"
    done
  done
  say "  (ldef: libdeflate-gzip -6 on the same movie file; wall, size: zorb / ldef; RSS: zorb's peak in MiB;"
  say "   us/chunk: zorb's wall time per chunk)"
  say "  what owning costs, zorb compress's wall: members / ownerless of the same N"
  for n in $SERIES; do
    say "$(printf '  %8s %s' "$n" "$(ratio "$(wall_of "members-$n-$SERIES_TOTAL|zorb compress")" \
      "$(wall_of "ownerless-$n-$SERIES_TOTAL|zorb compress")")")"
  done
fi

say ""
say "total time $((SECONDS - START)) s; report in $REPORT, commands and their output in $LOG"
if [ ${#FAILURES[@]} -gt 0 ]; then
  say "FAILED (${#FAILURES[@]}):"
  for f in "${FAILURES[@]}"; do say "  $f"; done
  exit 1
fi
