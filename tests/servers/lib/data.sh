# The served test data. Sourced by harness.sh after common.sh.
#
# Layout under DATA_DIR (every server serves it read-only; paths below are relative to it):
#   tree/   small fixed tree: nested folders, empty files and folders, names with spaces, UTF-8,
#           the NFC and NFD forms of "café.txt" side by side, names with "*", "?" and "[]"
#   glob/   folders "a*b" and "axb" with different items
#   links/  symbolic links to a file, to a folder, and a dangling one
#   big/random-100MiB.bin   pseudo-random, deterministic
#   many/   2,000 files of 4 KiB in 100 nested folders (d00..d09/e00..e09/f00..f19.bin)
#   scratch/  emptied at every data set-up; tests make their own folders here to change files
#   bench/random-1GiB.bin   only when asked for (bench-data)
#   bench/many-20000/       20,000 files of 4 KiB (d00..d19/e00..e09/f00..f99.bin), likewise
# The large parts are made once per state folder and reused.

readonly QM_DATA_LAYOUT=1
readonly QM_BIG_SIZE=$((100 * 1024 * 1024))
readonly QM_BENCH_SIZE=$((1024 * 1024 * 1024))

# Deterministic bytes: AES-256-CTR over zeros with a fixed key, cut to SIZE.
qm_pseudo_random_file() {
    local path=$1 size=$2 seed=$3
    local key iv
    key=$(printf '%s key' "$seed" | sha256sum | cut -c1-64)
    iv=$(printf '%s iv' "$seed" | sha256sum | cut -c1-32)
    rm -f "$path.partial"
    # head closes the pipe when done; openssl then dies of SIGPIPE, which is expected.
    (openssl enc -aes-256-ctr -nosalt -K "$key" -iv "$iv" -in /dev/zero 2>/dev/null || true) |
        head -c "$size" >"$path.partial"
    [ "$(stat -c %s "$path.partial")" -eq "$size" ] || qm_die "could not write $path"
    chmod 0644 "$path.partial"
    mv -f "$path.partial" "$path"
}

# Makes PATH (SIZE bytes) unless it and its checksum file exist, and prints the checksum.
qm_ensure_big_file() {
    local path=$1 size=$2 seed=$3
    local sum_file="$QM_PUBLIC/checksums/$(basename "$path").sha256"
    mkdir -p "$(dirname "$path")" "$QM_PUBLIC/checksums"
    if [ ! -f "$path" ] || [ ! -f "$sum_file" ] || [ "$(stat -c %s "$path")" -ne "$size" ]; then
        qm_log "writing $path ($size bytes)"
        rm -f "$sum_file"
        qm_pseudo_random_file "$path" "$size" "$seed"
        sha256sum "$path" | cut -d' ' -f1 >"$sum_file.tmp"
        mv -f "$sum_file.tmp" "$sum_file"
    fi
    cat "$sum_file"
}

qm_data_setup() {
    qm_ensure_user
    QM_PUBLIC=$(qm_public_dir)
    local data="$QM_PUBLIC/data"
    mkdir -p "$data"
    chmod 0755 "$data"

    if [ "$(cat "$QM_PUBLIC/data-layout" 2>/dev/null)" != "$QM_DATA_LAYOUT" ]; then
        "$QM_PYTHON" "$QM_SERVERS_LIB_DIR/make_tree.py" tree "$data" || qm_die "could not write the test tree"
        rm -rf "$data/many"
        echo "$QM_DATA_LAYOUT" >"$QM_PUBLIC/data-layout"
    fi
    if [ ! -f "$data/many/d09/e09/f19.bin" ]; then
        "$QM_PYTHON" "$QM_SERVERS_LIB_DIR/make_tree.py" many "$data" || qm_die "could not write the small files"
    fi
    local big_sum
    big_sum=$(qm_ensure_big_file "$data/big/random-100MiB.bin" "$QM_BIG_SIZE" "quillmere 100 MiB")

    rm -rf "$data/scratch"
    mkdir -p "$data/scratch"
    chmod 0755 "$data/scratch"
    qm_user_can_read "$data/big/random-100MiB.bin" || qm_die "the test user cannot read $data"

    local fragment=(
        "HOST=$QM_HOST"
        "USER=$QM_TEST_USER"
        "PASSWORD=$QM_TEST_PASSWORD"
        "USER_UID=$(id -u "$QM_TEST_USER")"
        "STATE_DIR=$QM_STATE"
        "DATA_DIR=$data"
        "DATA_BIG_FILE=big/random-100MiB.bin"
        "DATA_BIG_SIZE=$QM_BIG_SIZE"
        "DATA_BIG_SHA256=$big_sum"
        "DATA_MANY_DIR=many"
        "DATA_MANY_COUNT=2000"
        "DATA_MANY_SIZE=4096"
        "DATA_SCRATCH_DIR=scratch"
    )
    qm_write_fragment data "${fragment[@]}"
    qm_bench_fragment_if_present
}

qm_bench_fragment_if_present() {
    local data="$QM_PUBLIC/data" sum_file="$QM_PUBLIC/checksums/random-1GiB.bin.sha256"
    if [ -f "$data/bench/random-1GiB.bin" ] && [ -f "$sum_file" ] &&
        [ -f "$data/bench/many-20000/d19/e09/f99.bin" ]; then
        qm_write_fragment bench "DATA_BENCH_FILE=bench/random-1GiB.bin" \
            "DATA_BENCH_SIZE=$QM_BENCH_SIZE" "DATA_BENCH_SHA256=$(cat "$sum_file")" \
            "DATA_BENCH_MANY_DIR=bench/many-20000" "DATA_BENCH_MANY_COUNT=20000"
    fi
}

# The 1 GiB file for benchmarks; never made by the default test run.
qm_bench_data() {
    QM_PUBLIC=$(qm_public_dir)
    [ -d "$QM_PUBLIC/data" ] || qm_die "start the servers (or their data set-up) first"
    qm_ensure_big_file "$QM_PUBLIC/data/bench/random-1GiB.bin" "$QM_BENCH_SIZE" "quillmere 1 GiB" >/dev/null
    if [ ! -f "$QM_PUBLIC/data/bench/many-20000/d19/e09/f99.bin" ]; then
        "$QM_PYTHON" "$QM_SERVERS_LIB_DIR/make_tree.py" many-20000 "$QM_PUBLIC/data" ||
            qm_die "could not write the 20,000 small files"
    fi
    chmod 0755 "$QM_PUBLIC/data/bench"
    qm_bench_fragment_if_present
}
