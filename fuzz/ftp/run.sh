#!/usr/bin/env bash
# Builds the FTP reply and listing parser fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs each for a while. Not part of the default test run.
#
#   fuzz/ftp/run.sh [seconds per target (default 180)] [target ...]
#
# Corpora grow in $FUZZ_DIR/corpus/<target> (default build-fuzz-ftp/ in the repository) and are reused by later
# runs; crashing inputs land in $FUZZ_DIR/artifacts/<target>/. Needs clang and libclang-rt-14-dev.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-180}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_reply fuzz_listing fuzz_list_line fuzz_text)
fi
out=${FUZZ_DIR:-$root/build-fuzz-ftp}
cxx=${CXX_FUZZ:-clang++}
jobs=${FUZZ_BUILD_JOBS:-4}

common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -I"$root/src" -I"$here")
libraries=(-licui18n -licuuc -lcrypto -lpthread)
parsers=(FTPParserText FTPReplyParser FTPFactLineParser FTPListLineParser FTPListingCalendar FTPListing)

mkdir -p "$out/objects"
# An object is rebuilt when its source or any header it may include is newer.
newest_header=$(ls -t "$root"/src/QuillmereCore/*.h "$root"/src/QuillmereFTPS/FTP*.h | head -n 1)
compile() { # source object
  if [ ! -f "$2" ] || [ "$1" -nt "$2" ] || [ "$newest_header" -nt "$2" ]; then
    "$cxx" "${common[@]}" -fsanitize=fuzzer-no-link -c "$1" -o "$2"
  fi
}
objects=()
sources=()
for source in "$root"/src/QuillmereCore/*.cpp; do
  sources+=("$source")
done
for name in "${parsers[@]}"; do
  sources+=("$root/src/QuillmereFTPS/$name.cpp")
done
pending=0
for source in "${sources[@]}"; do
  object="$out/objects/$(basename "$(dirname "$source")")_$(basename "$source" .cpp).o"
  objects+=("$object")
  compile "$source" "$object" &
  pending=$((pending + 1))
  if [ "$pending" -ge "$jobs" ]; then
    wait -n
    pending=$((pending - 1))
  fi
done
wait

for target in "${targets[@]}"; do
  "$cxx" "${common[@]}" -fsanitize=fuzzer "$here/$target.cpp" "${objects[@]}" "${libraries[@]}" -o "$out/$target"
done

status=0
for target in "${targets[@]}"; do
  corpus="$out/corpus/$target"
  artifacts="$out/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: $seconds s"
  if ! "$out/$target" "$corpus" "$here/seeds" -dict="$here/ftp.dict" -max_total_time="$seconds" \
      -max_len=65536 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" 2>"$out/$target.log"; then
    status=1
    echo "   found a failure; see $out/$target.log and $artifacts/"
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$out/$target.log" | sed 's/^/   /' || true
  echo "   corpus: $(find "$corpus" -type f | wc -l) inputs"
done
exit $status
