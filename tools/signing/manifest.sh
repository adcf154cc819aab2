#!/usr/bin/env bash
# The publisher's side of signed manifests, on the openssl command-line tool.
#
#   manifest.sh keygen PRIVATE.pem             new Ed25519 key pair; prints the public key
#   manifest.sh public-key KEY.pem             the public key as MERIDANE_UPDATE_KEYS wants it
#   manifest.sh sign PRIVATE.pem MANIFEST SERIAL [DAYS]
#                                              sets "serial" (1 to 9007199254740991) and
#                                              "expires" (now + DAYS, 7 by default), then
#                                              writes MANIFEST.sig beside it
#   manifest.sh verify MANIFEST PUBLIC-KEYS    checks MANIFEST.sig against the comma-separated
#                                              keys, and that the manifest has not expired
#
# The private key never goes into the repository or a build: keep it offline, readable by its
# owner only. The launcher checks the exact bytes of the manifest, so nothing may touch the file
# between signing and publishing (no reformatting, no change of line endings).
set -euo pipefail

# 2^53 - 1, the launcher's largest serial (kLargestSerial in src/product/feed.hpp): every
# JSON reader keeps integers up to there exactly. The launcher refuses a manifest with any other.
largest_serial=9007199254740991

die() { echo "manifest.sh: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || die "needs $1"; }
need openssl

# The raw 32 bytes of an Ed25519 public key are the last 32 of its DER SubjectPublicKeyInfo.
public_key() {
  local der
  if grep -q "PRIVATE KEY" "$1"; then
    der=$(openssl pkey -in "$1" -pubout -outform DER | openssl base64 -A)
  else
    der=$(openssl pkey -pubin -in "$1" -outform DER | openssl base64 -A)
  fi
  printf '%s' "$der" | openssl base64 -d -A | tail -c 32 | openssl base64 -A
  echo
}

# A PEM public key from the raw base64 form: the fixed DER header for Ed25519, then the key.
pem_of() {
  local raw
  raw=$(printf '%s' "$1" | openssl base64 -d -A | od -An -v -tx1 | tr -d ' \n')
  [ "${#raw}" -eq 64 ] || die "not an Ed25519 public key: $1"
  printf '302a300506032b6570032100%s' "$raw" | xxd -r -p 2>/dev/null \
    | openssl pkey -pubin -inform DER -outform PEM 2>/dev/null \
    || die "not an Ed25519 public key: $1"
}

cmd=${1:-}
shift || true
case "$cmd" in
  keygen)
    [ $# -eq 1 ] || die "usage: keygen PRIVATE.pem"
    [ ! -e "$1" ] || die "$1 exists already"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$1")
    public_key "$1"
    ;;
  public-key)
    [ $# -eq 1 ] || die "usage: public-key KEY.pem"
    public_key "$1"
    ;;
  sign)
    [ $# -ge 3 ] && [ $# -le 4 ] || die "usage: sign PRIVATE.pem MANIFEST SERIAL [DAYS]"
    key=$1 manifest=$2 serial=$3 days=${4:-7}
    # Compared as text: the shell's own integers wrap past 2^63.
    [[ "$serial" =~ ^[1-9][0-9]*$ ]] \
      && { [ "${#serial}" -lt "${#largest_serial}" ] \
        || { [ "${#serial}" -eq "${#largest_serial}" ] && ! [[ "$serial" > "$largest_serial" ]]; }; } \
      || die "the serial is an integer from 1 to $largest_serial"
    [[ "$days" =~ ^[0-9]+$ ]] || die "DAYS is a whole number"
    need python3
    expires=$(( $(date +%s) + days * 86400 ))
    tmp=$(mktemp "$manifest.XXXXXX")
    trap 'rm -f "$tmp" "$tmp.sig"' EXIT
    python3 - "$manifest" "$tmp" "$serial" "$expires" <<'PY'
import json, sys
src, dst, serial, expires = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
with open(src, encoding="utf-8") as f:
    doc = json.load(f)
if not isinstance(doc, dict):
    sys.exit("manifest.sh: the manifest is not a JSON object")
if isinstance(doc.get("serial"), int) and doc["serial"] > serial:
    sys.exit(f"manifest.sh: the manifest already has serial {doc['serial']}; a lower one is refused by every launcher that saw it")
doc["serial"] = serial
doc["expires"] = expires
with open(dst, "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=2, ensure_ascii=False)
    f.write("\n")
PY
    openssl pkeyutl -sign -inkey "$key" -rawin -in "$tmp" -out "$tmp.sig.bin"
    openssl base64 -A -in "$tmp.sig.bin" > "$tmp.sig"
    rm -f "$tmp.sig.bin"
    mv "$tmp" "$manifest"
    mv "$tmp.sig" "$manifest.sig"
    trap - EXIT
    echo "signed $manifest (serial $serial, expires $(date -u -d "@$expires" +%FT%TZ 2>/dev/null || echo "$expires")); publish $manifest.sig beside it"
    ;;
  verify)
    [ $# -eq 2 ] || die "usage: verify MANIFEST PUBLIC-KEYS"
    manifest=$1
    [ -f "$manifest.sig" ] || die "no $manifest.sig"
    need xxd
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    tr -d ' \t\r\n' < "$manifest.sig" | openssl base64 -d -A > "$work/sig.bin"
    [ "$(wc -c < "$work/sig.bin")" -eq 64 ] || die "$manifest.sig is not a base64 Ed25519 signature"
    ok=""
    IFS=',' read -ra keys <<< "$2"
    for k in "${keys[@]}"; do
      k=$(echo "$k" | tr -d ' ')
      pem_of "$k" > "$work/pub.pem"
      if openssl pkeyutl -verify -pubin -inkey "$work/pub.pem" -rawin -in "$manifest" \
           -sigfile "$work/sig.bin" >/dev/null 2>&1; then
        ok=$k
        break
      fi
    done
    [ -n "$ok" ] || die "signature invalid: no listed key signed $manifest"
    if command -v python3 >/dev/null; then
      python3 - "$manifest" "$largest_serial" <<'PY'
import json, sys, time
doc = json.load(open(sys.argv[1], encoding="utf-8"))
expires, serial = doc.get("expires"), doc.get("serial")
if not isinstance(expires, int) or expires <= time.time():
    sys.exit("manifest.sh: expired (or no \"expires\")")
if not isinstance(serial, int) or not 1 <= serial <= int(sys.argv[2]):
    sys.exit(f"manifest.sh: no \"serial\" from 1 to {sys.argv[2]}")
print(f"serial {serial}, expires in {int((expires - time.time()) // 3600)} h")
PY
    fi
    echo "signed by $ok"
    ;;
  *)
    # The comment at the top, however long it grows.
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
    exit 2
    ;;
esac
