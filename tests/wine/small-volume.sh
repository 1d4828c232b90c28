#!/usr/bin/env bash
# Runs a command with a small file system mounted for it, for tests of a full volume.
#   small-volume.sh DIR COMMAND [ARGS...]
# Mounts a 2 MiB tmpfs on DIR and passes its Wine path in TOLVAR_SMALL_VOLUME; where mounting
# is not allowed, passes the reason in TOLVAR_SMALL_VOLUME_SKIP instead. Unmounts what it
# mounted, however the command ends.
set -u
dir=$1
shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
mounted=0
if [ "$(id -u)" -ne 0 ]; then
    export TOLVAR_SMALL_VOLUME_SKIP="mounting a small tmpfs needs root"
elif err=$(mount -t tmpfs -o size=2m,mode=0777 tolvar-small "$dir" 2>&1); then
    mounted=1
    trap 'umount "$dir"' EXIT
    # Wine's drive Z: is the root of the Unix file system.
    export TOLVAR_SMALL_VOLUME="Z:${dir//\//\\}"
else
    export TOLVAR_SMALL_VOLUME_SKIP="cannot mount a small tmpfs: $err"
fi
"$@"
