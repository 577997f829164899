#!/usr/bin/env bash
# One command for the benchmark report: builds the service and the raw loop
# (Release, in build-bench/), llama.cpp's llama-server from the same pinned
# source, and the 0.5B-shaped benchmark model; measures the limit, the peer and
# the service; writes bench-results/<time>/{results.json,report.md,ttfp.png}
# and, in full mode, the generated part of docs/benchmarks.md with its plot.
#
#   tools/bench/run.sh [--quick] [--lean] [--parts raw,peer,service,hearing,clients,baseline,loaded,7b] [--no-docs]
#                      [--wait-quiet SECONDS] [--cpus LIST] [--docs] [--note TEXT] [-- BENCH_ARGS...]
#
# "7b" is the users' model size: a model of Qwen2.5-7B's shape, Q4_K_M, random
# layer weights (about 4.4 GB, written once into build-bench/bench-models/),
# measured against llama-server with one server running at a time
# (tools/bench/bench_7b.py; about 25 minutes on 15 quiet processors). It
# writes bench-results/<time>-7b/ and, in full mode, the 7B block at the head
# of docs/benchmarks.md. Arguments after -- go to bench_7b.py when 7b is the
# only part (e.g. -- --steps single,clients --rounds 1).
#
# The default parts are raw,peer,service,hearing; "clients" runs one client in
# turns with llama-server at its defaults, then 1 … 64 clients at once against
# the service, llama-server at its defaults and llama-server with -np N,
# "baseline" one client against the service as it was before the scheduler
# (commit d4bcc48, built from the repository's history into
# build-bench/baseline-scheduler/). "loaded" measures one client while other
# work holds processors: 0, 2, 4 and 8 busy processes and a parallel build of
# the project (in build-bench/load-build/, removed afterwards), for the
# service, llama-server at its defaults and the service before its thread
# count followed the load (commit a761d19, into build-bench/baseline-loaded/;
# not with --lean), taking turns under each load.
# The hearing part (leaving during an answer, a Close, keep-alive pings, piece
# delivery) also measures the build of commit aee81b1, the last one before the
# session read its client while answering, for a before/after (built into
# build-bench/baseline-hearing/).
#
# --quick      fewer sizes, repeats and tokens (a few minutes; never written to docs/)
# --lean       the full sizes and repeats, without the older builds (the growth
#              curve before prefix reuse, the hearing part's before/after) and
#              without the 3-minute keep-alive client: a quarter of an hour less
# --wait-quiet wait up to SECONDS for the machine's 1-minute load average to fall
#              below 1 before measuring (other work on the machine skews every figure)
# --cpus       run every measured process under `taskset -c LIST` (the service then
#              takes its thread counts from that many processors)
# --docs       write docs/benchmarks.md even in quick mode
# after --      arguments for bench.py, e.g. -- --repeats 3 --growth 1024:8
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
quick=0 lean=0 docs=1 force_docs=0 parts="raw,peer,service,hearing" wait_quiet=0 cpus="" note="" bench_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --lean) lean=1 ;;
    --no-docs) docs=0 ;;
    --parts) parts="$2"; shift ;;
    --wait-quiet) wait_quiet="$2"; shift ;;
    --cpus) cpus="$2"; shift ;;
    --docs) force_docs=1 ;;
    --note) note="$2"; shift ;;
    --) shift; bench_args=("$@"); break ;;
    *) echo "usage: $0 [--quick] [--lean] [--parts raw,peer,service,hearing,clients,baseline,loaded,7b] [--no-docs] [--wait-quiet SECONDS] [--cpus LIST] [--note TEXT]" >&2
       exit 2 ;;
  esac
  shift
done
[ "$quick" = 1 ] && docs=0
[ "$force_docs" = 1 ] && docs=1

# What the build needs (compiler, Boost, OpenMP, python3-websockets), then the
# plotting library for the report.
bash "$repo/scripts/install-deps.sh" >&2
python=/usr/bin/python3
if ! dpkg-query -W -f='${Status}' python3-matplotlib 2>/dev/null | grep -q "install ok installed"; then
  echo "Installing python3-matplotlib ..." >&2
  sudo_if_needed=()
  [ "$(id -u)" -eq 0 ] || sudo_if_needed=(sudo)
  "${sudo_if_needed[@]}" apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_if_needed[@]}" apt-get install -y -q python3-matplotlib >&2
fi

build="$repo/build-bench"
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTROVAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kestrovan-backend raw_loop repack_probe make_test_model -j"$(nproc)" >&2

# build_commit COMMIT DIR: the service as it was at COMMIT, built from the
# repository's history into $build/DIR (its source in $build/DIR-src) unless it
# is there already; nothing when the history is not in this clone. Each older
# build has a directory of its own, so that one is never taken for another.
build_commit() {
  local commit=$1 dir=$build/$2
  if [ ! -x "$dir/kestrovan-backend" ] && git -C "$repo" cat-file -e "$commit^{commit}" 2>/dev/null; then
    rm -rf "$dir-src" && mkdir -p "$dir-src"
    git -C "$repo" archive "$commit" | tar -x -C "$dir-src"
    cmake -S "$dir-src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKESTROVAN_BUILD_TESTS=OFF >/dev/null
    cmake --build "$dir" --target kestrovan-backend -j"$(nproc)" >&2
  fi
}
wants() { [[ ",$parts," == *",$1,"* ]]; }

# The service as it was before it kept its contexts (the parent of the commit
# that added prefix reuse), for the before/after growth curve.
before_args=()
if wants service && [ "$lean" = 0 ]; then
  build_commit 5efa820 before
  [ -x "$build/before/kestrovan-backend" ] && before_args=(--service-before "$build/before/kestrovan-backend")
fi

# The service as it was before one scheduler thread served every client, for
# the single-client figures side by side.
baseline_args=()
if wants baseline; then
  build_commit d4bcc48 baseline-scheduler
  [ -x "$build/baseline-scheduler/kestrovan-backend" ] &&
    baseline_args=(--service-baseline "$build/baseline-scheduler/kestrovan-backend")
fi

# The service before it read its client while answering (pings, a Close or a
# vanished client acted on only after the answer; no TCP_NODELAY), for the
# hearing part's before/after.
hearing_args=()
if wants hearing && [ "$lean" = 0 ]; then
  build_commit aee81b1 baseline-hearing
  [ -x "$build/baseline-hearing/kestrovan-backend" ] &&
    hearing_args=(--hearing-baseline "$build/baseline-hearing/kestrovan-backend")
fi

# The service before its thread count followed the load, for the loaded part.
loaded_args=()
if wants loaded && [ "$lean" = 0 ]; then
  build_commit a761d19 baseline-loaded
  [ -x "$build/baseline-loaded/kestrovan-backend" ] &&
    loaded_args=(--loaded-baseline "$build/baseline-loaded/kestrovan-backend")
fi

peer=$(bash "$repo/tools/bench/build-llama-server.sh" | tail -n1)
vocab=$(bash "$repo/scripts/build-llama.sh" | tail -n1)/share/kestrovan/ggml-vocab-qwen2.gguf

# The benchmark model, and the same shape with random layer weights for the
# check that a reused context answers like a fresh one.
model="$build/bench-models/qwen2-0.5b-q8_0.gguf"
random_model="$build/bench-models/qwen2-0.5b-q8_0-random.gguf"
make_model() {
  if [ ! -f "$1" ] || [ "$build/tools/make_test_model" -nt "$1" ]; then
    mkdir -p "$(dirname "$1")"
    "$build/tools/make_test_model" --vocab "$vocab" --out "$1.tmp" "${@:2}"
    mv "$1.tmp" "$1"
  fi
}
small_parts=$(echo ",$parts," | sed 's/,7b,/,/g; s/^,//; s/,$//')
if [ -n "$small_parts" ]; then
  make_model "$model" --shape qwen2-0.5b --type q8_0
  make_model "$random_model" --shape qwen2-0.5b --type q8_0 --random-weights 1
fi
model_7b="$build/bench-models/qwen2-7b-q4_k_m-random.gguf"
if wants 7b; then
  started=$SECONDS
  make_model "$model_7b" --shape qwen2-7b --type q4_k_m --random-weights 1
  echo "7B model ready in $((SECONDS - started)) s: $model_7b" >&2
fi

if [ "$wait_quiet" -gt 0 ]; then
  deadline=$((SECONDS + wait_quiet))
  while awk '{exit !($1 >= 1.0)}' /proc/loadavg && [ $SECONDS -lt $deadline ]; do sleep 10; done
  echo "Load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
fi

suffix=""
if [ "$quick" = 1 ]; then suffix="-quick"; fi
stamp=$(date +%Y%m%d-%H%M%S)

if [ -n "$small_parts" ]; then
  out="$repo/bench-results/$stamp$suffix"
  mkdir -p "$out"
  limit=$([ "$quick" = 1 ] && echo 2400 || echo 10800)
  small_args=("${bench_args[@]}")
  [ "$small_parts" != "$parts" ] && small_args=()
  timeout "$limit" "$python" "$repo/tools/bench/bench.py" --model "$model" --random-model "$random_model" --raw-loop "$build/tools/bench/raw_loop" \
    --peer "$peer" --service "$build/kestrovan-backend" "${before_args[@]}" "${baseline_args[@]}" "${hearing_args[@]}" "${loaded_args[@]}" \
    --out "$out" --parts "$small_parts" \
    $([ "$quick" = 1 ] && echo --quick) $([ -n "$cpus" ] && echo --cpus "$cpus") \
    $([ "$lean" = 1 ] && echo --keepalive-cpus=) "${small_args[@]}"

  if [ "$docs" = 1 ]; then
    "$python" "$repo/tools/bench/report.py" "$out/results.json" "$out" \
      --docs "$repo/docs/benchmarks.md" --docs-plot "$repo/docs/benchmarks-ttfp.png"
  else
    "$python" "$repo/tools/bench/report.py" "$out/results.json" "$out"
  fi
fi

if wants 7b; then
  out="$repo/bench-results/$stamp-7b$suffix"
  mkdir -p "$out"
  args_7b=()
  [ -z "$small_parts" ] && args_7b=("${bench_args[@]}")
  limit=$([ "$quick" = 1 ] && echo 2400 || echo 5400)
  timeout "$limit" "$python" "$repo/tools/bench/bench_7b.py" --model "$model_7b" --raw-loop "$build/tools/bench/raw_loop" \
    --repack-probe "$build/tools/bench/repack_probe" --peer "$peer" --service "$build/kestrovan-backend" \
    --out "$out" $([ "$quick" = 1 ] && echo --quick) "${args_7b[@]}"
  docs_args=()
  [ "$docs" = 1 ] && docs_args=(--docs "$repo/docs/benchmarks.md")
  "$python" "$repo/tools/bench/report_7b.py" "$out/results.json" "$out" "${docs_args[@]}" \
    ${note:+--note "$note"}
fi
