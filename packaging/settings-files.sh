# Sourced by scripts/package and scripts/install-user: checks that a deployment's velkapc.conf
# and the trust anchors given with it belong together before they are installed, so that a
# mistake shows here and not at the first start on a customer's machine.
#
#   velka_check_settings <velkapc.conf> <anchor>...

velka_check_settings() {
    local conf=$1
    shift
    local file
    for file in "$conf" "$@"; do
        if [[ ! -f $file || ! -r $file ]]; then
            echo "$(basename "$0"): cannot read $file" >&2
            return 1
        fi
    done
    if [[ $(basename "$conf") != velkapc.conf ]]; then
        echo "$(basename "$0"): the settings file must be named velkapc.conf, not $(basename "$conf")" >&2
        return 1
    fi
    python3 - "$conf" "$@" <<'PY'
import json, os, sys

conf_path, anchors = sys.argv[1], sys.argv[2:]
program = os.path.basename(os.environ.get("VELKA_PROGRAM", "velkapc"))
try:
    with open(conf_path, encoding="utf-8") as f:
        conf = json.load(f)
except (OSError, ValueError) as error:
    sys.exit(f"{program}: {conf_path} is not a JSON settings file ({type(error).__name__})")
if not isinstance(conf, dict):
    sys.exit(f"{program}: {conf_path} must hold one JSON object")
given = [os.path.basename(a) for a in anchors]
if len(set(given)) != len(given) or "velkapc.conf" in given:
    sys.exit(f"{program}: the trust anchors need distinct names other than velkapc.conf")
named = [conf[k] for k in ("updateTrustAnchor", "portalTrustAnchor") if k in conf]
if "updateTrustAnchor" not in conf:
    sys.exit(f'{program}: {conf_path} has no "updateTrustAnchor"')
for name in named:
    if name not in given:
        sys.exit(f'{program}: velkapc.conf names the trust anchor "{name}", which --anchors does not give')
for name in given:
    if name not in named:
        sys.exit(f"{program}: velkapc.conf does not name the trust anchor {name}")
PY
}
