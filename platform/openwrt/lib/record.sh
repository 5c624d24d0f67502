# Sourced by the shell stand-ins: refuse without a device root, then record
# the call ("<tool> <args>") in the device root's stand-in log.
standin_record() {
    tool=$1; shift
    if [ -z "$BRIDGED_ROOT" ]; then
        echo "$tool: BRIDGED_ROOT is not set; refusing to run" >&2
        exit 1
    fi
    mkdir -p "$BRIDGED_ROOT/var/log"
    line=$tool
    for a in "$@"; do line="$line $a"; done
    printf '%s\n' "$line" >> "$BRIDGED_ROOT/var/log/standins.log"
}
