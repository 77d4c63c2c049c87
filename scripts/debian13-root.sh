# Shared by scripts/test-debian13 and scripts/package-smoke-debian13: a minimal Debian 13
# (trixie) root made with debootstrap, and a way to run a command inside it. Needs root.
#
#   velka_debian13_root DIR
#       makes DIR a Debian 13 root (debootstrap --variant=minbase) unless it already is one
#   velka_debian13_run DIR [--bind HOST-PATH[:ROOT-PATH]]... [--bind-ro HOST-PATH]... -- COMMAND...
#       runs COMMAND (through bash -c) inside DIR with /proc, /sys and /dev mounted and the given
#       folders bound in; the mounts live in a mount namespace of their own and are undone when
#       the command ends, however it ends
#
# The Debian mirror is the one this machine's apt uses (VELKA_DEBIAN_MIRROR overrides it).

# The first URI of this machine's apt sources that serves Debian itself, and the one that serves
# its security updates.
velka_debian_mirror() {
    local kind=$1 uri
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
        2>/dev/null | grep -oE '(https?://[^ ]+/debian'"$kind"')/?( |$)' | head -n 1 | tr -d ' ' || true)
    echo "${uri%/}"
}

velka_debian13_root() {
    local dir=$1 mirror security
    [[ -f $dir/.velka-debian13 ]] && return 0
    if ! command -v debootstrap >/dev/null; then
        echo "== installing debootstrap"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
    fi
    mirror=${VELKA_DEBIAN_MIRROR:-$(velka_debian_mirror '')}
    mirror=${mirror:-http://deb.debian.org/debian}
    security=$(velka_debian_mirror '-security')
    security=${security:-${mirror}-security}
    echo "== making a Debian 13 root in $dir from $mirror"
    rm -rf "$dir"
    mkdir -p "$dir"
    debootstrap --variant=minbase trixie "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 || {
        tail -n 20 "$dir.debootstrap.log" >&2
        echo "debootstrap failed; its log: $dir.debootstrap.log" >&2
        return 1
    }
    cat >"$dir/etc/apt/sources.list" <<SOURCES
deb $mirror trixie main
deb $mirror trixie-updates main
deb $security trixie-security main
SOURCES
    # What an installed system has and a debootstrap root lacks: D-Bus and the keyring need a
    # machine id.
    if [[ ! -s $dir/etc/machine-id ]]; then
        od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$dir/etc/machine-id"
        echo >>"$dir/etc/machine-id"
    fi
    # A root to build and test in, never to boot: dpkg need not sync every file it unpacks.
    echo force-unsafe-io >"$dir/etc/dpkg/dpkg.cfg.d/velka-unsafe-io"
    rm -f "$dir.debootstrap.log"
    touch "$dir/.velka-debian13"
}

velka_debian13_run() {
    local dir binds=() ro=()
    dir=$(realpath "$1")
    shift
    while (($# > 0)); do
        case $1 in
            --bind) binds+=("$2"); shift 2 ;;
            --bind-ro) ro+=("$2"); shift 2 ;;
            --) shift; break ;;
            *) echo "velka_debian13_run: unknown argument $1" >&2; return 2 ;;
        esac
    done
    # Name resolution for apt: this machine's, never through a link the root may hold.
    rm -f "$dir/etc/resolv.conf"
    cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
    # The inner script gets the root, the bind pairs and the command as arguments.
    local pairs=() pair
    for pair in "${binds[@]}"; do
        [[ $pair == *:* ]] || pair=$pair:$pair
        pairs+=("rw:$pair")
    done
    for pair in "${ro[@]}"; do
        pairs+=("ro:$pair:$pair")
    done
    unshare --mount --propagation private -- bash -euo pipefail -c '
        dir=$1 count=$2
        shift 2
        mounted=()
        cleanup() {
            local i
            for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
                umount -R -l "${mounted[$i]}" 2>/dev/null || true
            done
        }
        trap cleanup EXIT
        attach() { mounted+=("$dir$2"); mkdir -p "$dir$2"; mount "${@:3}" "$1" "$dir$2"; }
        attach proc /proc -t proc
        attach sysfs /sys -t sysfs
        attach /dev /dev --rbind
        for ((i = 0; i < count; i++)); do
            IFS=: read -r mode host inside <<<"$1"
            shift
            attach "$host" "$inside" --bind
            [[ $mode == ro ]] && mount -o remount,bind,ro "$dir$inside"
        done
        chroot "$dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/bash -c "$1"
    ' velka-debian13 "$dir" "${#pairs[@]}" "${pairs[@]}" "$*"
}
