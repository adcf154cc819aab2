#!/usr/bin/env bash
# Runs a private instance of the local download service on a free port with a
# throw-away state dir and checks what the launcher relies on: the manifest and
# its digests, the archives and their layout, HEAD, 404s, and that publishing,
# corrupting and launcher updates show up while the service runs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
svc=$here/service.sh
tmp=$(mktemp -d "${TMPDIR:-/tmp}/download-service-test.XXXXXX")
state=$tmp/state
export MERIDANE_DEV_DIR=$state
unset MERIDANE_SERVICE_PORT MERIDANE_SAMPLE_LOG MERIDANE_LAUNCHER_LOG
python=$(command -v /usr/bin/python3 || command -v python3)

# The delta checks need meridane-delta, found as service.sh finds it; both then use the same one.
delta=${MERIDANE_DELTA_TOOL:-}
if [[ -z $delta ]]; then
  for preset in dev local e2e; do
    if [[ -x $here/../../build/$preset/meridane-delta ]]; then delta=$here/../../build/$preset/meridane-delta; break; fi
  done
fi
[[ -z $delta ]] || export MERIDANE_DELTA_TOOL=$delta

test_pid=""
cleanup() {
  # An interrupted test may still be running; stop it first. service.sh stop waits for the
  # state-dir lock, so a publish it had under way finishes before nginx and the files go.
  if [[ -n $test_pid ]]; then kill "$test_pid" 2>/dev/null || true; wait "$test_pid" 2>/dev/null || true; fi
  "$svc" stop >/dev/null 2>&1 || true
  # A published bundle may hold folders without write access, and so may their copies.
  chmod -R u+rwx "$tmp" 2>/dev/null || true
  rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp"; }
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port=$(free_port)
base=https://localhost:$port

# --- helpers (each test runs in its own subshell with set -e) -------------------

fail() { echo "$*" >&2; return 1; }
expect_eq() { [[ $1 == "$2" ]] || fail "$3: expected '$2', got '$1'"; }

fetch() { curl -fsS --cacert "$state/ca/ca.pem" "$@"; }
status_of() { curl -sS -o /dev/null -w '%{http_code}' --cacert "$state/ca/ca.pem" "$@"; }
served_sha() { fetch "$base/downloads/$1/macos" | sha256sum | cut -d' ' -f1; }

# Fetches the manifest as the launcher does and sets m_<entry>_<member> (e.g. m_torvane_sha256_mac)
# and m_<entry> (the whole entry as JSON). One interpreter start per fetch keeps the suite fast.
read -r -d '' manifest_to_shell <<'PY' || true
import json, shlex, sys
for entry, item in json.load(open(sys.argv[1], encoding="utf-8")).items():
    if not isinstance(item, dict):  # "serial" and "expires"
        print(f"m_{entry}={shlex.quote(json.dumps(item))}")
        continue
    print(f"m_{entry}={shlex.quote(json.dumps(item, sort_keys=True))}")
    for key, value in item.items():
        text = value if isinstance(value, str) else json.dumps(value)
        print(f"m_{entry}_{key}={shlex.quote(text)}")
PY
load_manifest() {
  fetch -o "$tmp/version.json" "$base/downloads/version.json?t=$(date +%s)"
  local assignments
  assignments=$("$python" -c "$manifest_to_shell" "$tmp/version.json")
  eval "$assignments"
}

alive() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != Z ]]
}

children_of() {
  local file stat ppid
  for file in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$file" || continue
    read -r _ ppid _ <<<"${stat##*) }"
    if [[ $ppid == "$1" ]]; then file=${file#/proc/}; echo "${file%/stat}"; fi
  done
}

# Unpacks an entry's served archive into a fresh folder the way the launcher does; prints the folder.
unpack() {
  local dir=$tmp/unpacked/$1
  rm -rf "$dir" && mkdir -p "$dir"
  fetch -o "$tmp/$1.zip" "$base/downloads/$1/macos"
  unzip -o -q "$tmp/$1.zip" -d "$dir" </dev/null
  echo "$dir"
}

# The launcher reads an Info.plist by plain text search, not with a plist parser, and so does
# this: the first <string> after the key, trimmed.
plist_value() {
  local text
  text=$(<"$1")
  [[ $text == *"<key>$2</key>"*"<string>"*"</string>"* ]] || fail "$2 not found in $1"
  text=${text#*"<key>$2</key>"}
  text=${text#*<string>}
  text=${text%%</string>*}
  text=${text#"${text%%[![:space:]]*}"}
  echo "${text%"${text##*[![:space:]]}"}"
}

passed=0 failed=0
run() {
  local name=$1 title=$2 rc=0 started=$SECONDS
  ( set -e; "$name" ) >"$tmp/out" 2>&1 &
  test_pid=$!
  wait "$test_pid" || rc=$?
  test_pid=""
  if ((rc == 0)); then
    passed=$((passed + 1)); echo "ok   $title ($((SECONDS - started)) s)"
  else
    failed=$((failed + 1)); echo "FAIL $title ($((SECONDS - started)) s)"; sed 's/^/       /' "$tmp/out"
  fi
}

# --- tests ----------------------------------------------------------------------

test_start() {
  local out
  out=$("$svc" start --port "$port" 2>"$tmp/start.err") || fail "start failed: $(cat "$tmp/start.err")"
  expect_eq "$out" "$base" "start output"
  [[ -s $state/ca/ca.pem && -s $state/server.pem ]] || fail "CA or server certificate missing"
  [[ -d $state/Applications && -z $(ls -A "$state/Applications") ]] || fail "Applications/ is not an empty folder"
  # The certificate must name every loopback form a client may use.
  local host hosts=("localhost" "127.0.0.1")
  if grep -qs '^0\{31\}1 ' /proc/net/if_inet6; then hosts+=("[::1]"); fi
  for host in "${hosts[@]}"; do
    fetch -o /dev/null "https://$host:$port/downloads/version.json" || fail "not served over TLS at $host"
  done
}

test_manifest() {
  local headers=$tmp/headers
  fetch -D "$headers" -o "$tmp/version.json" "$base/downloads/version.json?t=1734200000"
  grep -qix 'content-type: application/json'$'\r' "$headers" || fail "Content-Type: $(grep -i content-type "$headers")"
  grep -qix 'cache-control: no-cache'$'\r' "$headers" || fail "no Cache-Control: no-cache header"
  "$python" - "$tmp/version.json" "$base" <<'EOF'
import json, re, sys
manifest = json.load(open(sys.argv[1], encoding="utf-8"))
base = sys.argv[2]
expected = {"torvane": "1.2.0", "brisnel": "0.9.1", "quilmet": "0.3.0", "launcher": "0.4.25"}
assert list(manifest) == list(expected) + ["serial", "expires"], f"entries: {list(manifest)}"
for entry, version in expected.items():
    item = manifest[entry]
    assert item["version"] == version, f"{entry} version {item['version']}"
    assert item["critical"] is False, f"{entry} critical {item['critical']!r}"
    assert isinstance(item["message"], str) and item["message"], f"{entry} message"
    assert re.fullmatch(r"\d{4}-\d{2}-\d{2}", item["release_date"]), f"{entry} release_date"
    assert item["download_url"] == f"{base}/downloads/{entry}/macos", f"{entry} download_url"
    assert re.fullmatch(r"[0-9a-f]{64}", item["sha256_mac"]), f"{entry} sha256_mac"
launcher = manifest["launcher"]
assert launcher["update_url"] == f"{base}/downloads/launcher/macos", "launcher update_url"
assert launcher["sha256_update_mac"] == launcher["sha256_mac"], "launcher digests differ"
EOF
  load_manifest
  local entry digest
  for entry in torvane brisnel quilmet launcher; do
    digest=m_${entry}_sha256_mac
    expect_eq "${!digest}" "$(served_sha "$entry")" "$entry digest"
  done
}

test_signature() {
  local headers=$tmp/sig-headers key serial
  key=$("$svc" public-key)
  expect_eq "$key" "$("$svc" public-key)" "the key is made once"
  verify() {
    fetch -o "$tmp/v/version.json" "$base/downloads/version.json?t=1"
    fetch -D "$headers" -o "$tmp/v/version.json.sig" "$base/downloads/version.json.sig?t=1"
    "$here/../signing/manifest.sh" verify "$tmp/v/version.json" "$key" >/dev/null 2>&1
  }
  mkdir -p "$tmp/v"
  verify || fail "the manifest is not signed by the service's key"
  grep -qix 'cache-control: no-cache'$'\r' "$headers" || fail "signature without Cache-Control: no-cache"
  load_manifest
  serial=$m_serial
  "$svc" corrupt torvane --unsigned >/dev/null
  if verify; then fail "corrupt --unsigned left a matching signature"; fi
  load_manifest
  ((m_serial > serial)) || fail "serial did not grow: $m_serial after $serial"
  "$svc" repair torvane >/dev/null
  verify || fail "repair did not sign again"
  "$svc" publish torvane 1.3.0 --unsigned >/dev/null
  if verify; then fail "publish --unsigned left a matching signature"; fi
  load_manifest
  expect_eq "$m_torvane_version" 1.3.0 "version published without signing"
  "$svc" publish torvane 1.2.0 >/dev/null
  verify || fail "publish did not sign again"
  [[ $(stat -c %a "$state/signing") == 700 ]] || fail "signing folder open to others"
  [[ $(stat -c %a "$state/signing/dev-key.pem") == 600 ]] || fail "private key open to others"
  expect_eq "$(status_of "$base/signing/dev-key.pem")" 404 "private key served"
}

test_head() {
  local entry headers=$tmp/head size
  for entry in torvane brisnel quilmet launcher; do
    expect_eq "$(curl -sS -I -o "$headers" -w '%{http_code}' --cacert "$state/ca/ca.pem" "$base/downloads/$entry/macos")" \
      200 "HEAD $entry"
    size=$(fetch "$base/downloads/$entry/macos" | wc -c)
    grep -qix "content-length: $size"$'\r' "$headers" || fail "HEAD $entry: Content-Length is not $size"
    grep -qix 'content-type: application/zip'$'\r' "$headers" || fail "HEAD $entry: not application/zip"
  done
}

test_sample_apps() {
  local app name version dir plist exe
  load_manifest
  for app in torvane:Torvane brisnel:Brisnel quilmet:Quilmet; do
    name=${app#*:} app=${app%%:*}
    dir=$(unpack "$app")
    expect_eq "$(ls -A "$dir")" "$name.app" "top level of the $app archive"
    version=m_${app}_version
    version=${!version}
    plist=$dir/$name.app/Contents/Info.plist
    expect_eq "$(plist_value "$plist" CFBundleShortVersionString)" "$version" "$app Info.plist version"
    expect_eq "$(plist_value "$plist" CFBundleIdentifier)" "com.$app.app" "$app bundle id"
    expect_eq "$(plist_value "$plist" CFBundleExecutable)" "$name" "$app executable name"
    exe=$dir/$name.app/Contents/MacOS/$name
    [[ -x $exe ]] || fail "$exe is not executable after unzip"
    MERIDANE_SAMPLE_LOG=$tmp/apps.log "$exe"
    grep -Eq "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z $name $version started\$" "$tmp/apps.log" \
      || fail "$app did not log its start: $(cat "$tmp/apps.log")"
  done
}

test_not_found() {
  # path | accepted statuses
  local path codes code
  while IFS='|' read -r path codes; do
    code=$(status_of --path-as-is "$base$path")
    [[ " $codes " == *" $code "* ]] || fail "$path answered $code, expected $codes"
  done <<'EOF'
/|404
/downloads/|404
/downloads/version.json/|404
/downloads/nope/macos|404
/downloads/torvane/windows|404
/downloads/TORVANE/macos|404
/downloads/torvane|404
/downloads/torvane/macos/extra|404
/archives/torvane.zip|404
/www/archives/torvane.zip|404
/content.json|404
/server.key|404
/ca/ca.key|404
/nginx/nginx.conf|404
/downloads/../server.key|404
/downloads/torvane/1.2.0/|404
/downloads/torvane/1.2.0/Torvane.app|404
/downloads/torvane/1.2.0/.tmp-from-1.1.0.patch|404
/downloads/launcher/0.4.25/files.json|404
/downloads/torvane/macos/files.json|404
/builds/torvane/1.2.0/Torvane.app/Contents/Info.plist|404
/downloads/%2e%2e/%2e%2e/server.key|400 404
EOF
}

test_publish() {
  local before_brisnel before_quilmet before_launcher old_sha dir
  load_manifest
  before_brisnel=$m_brisnel before_quilmet=$m_quilmet before_launcher=$m_launcher
  old_sha=$m_torvane_sha256_mac
  "$svc" publish torvane 1.3.0 >/dev/null
  load_manifest
  expect_eq "$m_torvane_version" 1.3.0 "published version"
  [[ $m_torvane_sha256_mac != "$old_sha" ]] || fail "digest did not change"
  expect_eq "$m_torvane_sha256_mac" "$(served_sha torvane)" "digest after publish"
  dir=$(unpack torvane)
  expect_eq "$(plist_value "$dir/Torvane.app/Contents/Info.plist" CFBundleShortVersionString)" 1.3.0 \
    "Info.plist after publish"
  expect_eq "$m_brisnel" "$before_brisnel" "brisnel entry"
  expect_eq "$m_quilmet" "$before_quilmet" "quilmet entry"
  expect_eq "$m_launcher" "$before_launcher" "launcher entry"
  # Archives are reproducible: publishing the first version again gives its digest back.
  "$svc" publish torvane 1.2.0 >/dev/null
  load_manifest
  expect_eq "$m_torvane_sha256_mac" "$old_sha" "digest of a republished 1.2.0"
}

need_delta() {
  [[ -n $delta ]] || fail "meridane-delta not built (cmake --build --preset dev --target meridane-delta) and MERIDANE_DELTA_TOOL unset"
}

# Checks the app's served delta index against the manifest and every file it names against what
# is served; prints the versions it patches from, one a line.
read -r -d '' check_delta_index <<'PY' || true
import hashlib, json, subprocess, sys
index_file, app, version, base, cacert = sys.argv[1:]
index = json.load(open(index_file, encoding="utf-8"))
def served(url):
    return subprocess.run(["curl", "-fsS", "--cacert", cacert, url], check=True, capture_output=True).stdout
def check(what, member, url):
    assert member["url"] == url, f"{what} url {member['url']}, expected {url}"
    data = served(url)
    assert member["size"] == len(data), f"{what} size {member['size']}, served {len(data)}"
    assert member["sha256"] == hashlib.sha256(data).hexdigest(), f"{what} sha256"
assert list(index) == ["format", "version", "to", "files", "patches"], f"members {list(index)}"
assert (index["format"], index["version"], index["to"]) == ("meridane-delta-index", 1, version), "header"
check("files", index["files"], f"{base}/downloads/{app}/{version}/files.json.zst")
for patch in index["patches"]:
    older = patch["from"]
    assert list(patch) == ["from", "files", "url", "size", "sha256"], f"members of the patch from {older}"
    check(f"files of {older}", patch["files"], f"{base}/downloads/{app}/{older}/files.json.zst")
    check(f"patch from {older}", patch, f"{base}/downloads/{app}/{version}/from-{older}.patch")
    print(older)
PY
# check_delta APP VERSION EXPECTED_FROM...: the manifest names the index by URL and digest, and the
# index holds patch sets from exactly those versions, newest first.
check_delta() {
  local app=$1 version=$2 url sha size from
  shift 2
  load_manifest
  url=m_${app}_delta_url_mac sha=m_${app}_sha256_delta_mac
  expect_eq "${!url:-}" "$base/downloads/$app/$version/delta.json" "$app delta_url_mac"
  fetch -o "$tmp/delta.json" "${!url}"
  expect_eq "$(sha256sum <"$tmp/delta.json" | cut -d' ' -f1)" "${!sha:-}" "$app sha256_delta_mac"
  size=m_${app}_size_delta_mac
  expect_eq "$(wc -c <"$tmp/delta.json")" "${!size:-}" "$app size_delta_mac"
  from=$("$python" -c "$check_delta_index" "$tmp/delta.json" "$app" "$version" "$base" "$state/ca/ca.pem")
  expect_eq "$(echo $from)" "$*" "$app $version patched from"
}

test_delta() {
  local dir=$tmp/delta url size
  need_delta
  rm -rf "$dir" && mkdir -p "$dir"
  "$svc" reset >/dev/null
  check_delta torvane 1.2.0
  "$svc" publish torvane 1.3.0 >/dev/null
  "$svc" publish torvane 1.4.0 >/dev/null
  check_delta torvane 1.4.0 1.3.0 1.2.0
  # What a launcher holding 1.2.0 would do, on the bundle the service kept, with the packed lists
  # the index names.
  fetch -o "$dir/old.zst" "$base/downloads/torvane/1.2.0/files.json.zst"
  fetch -o "$dir/new.zst" "$base/downloads/torvane/1.4.0/files.json.zst"
  fetch -o "$dir/set.patch" "$base/downloads/torvane/1.4.0/from-1.2.0.patch"
  "$delta" apply "$state/builds/torvane/1.2.0/Torvane.app" "$dir/old.zst" "$dir/set.patch" "$dir/new.zst" "$dir/Torvane.app"
  "$delta" show "$dir/new.zst" >"$dir/new.json"
  fetch "$base/downloads/torvane/1.4.0/files.json" | cmp -s - "$dir/new.json" || fail "files.json and files.json.zst list different trees"
  "$delta" list "$dir/Torvane.app" >"$dir/applied.json"
  "$delta" list "$state/builds/torvane/1.4.0/Torvane.app" >"$dir/kept.json"
  cmp -s "$dir/applied.json" "$dir/kept.json" || fail "patched 1.2.0 differs from 1.4.0: $(diff "$dir/applied.json" "$dir/kept.json")"
  cmp -s "$dir/new.json" "$dir/kept.json" || fail "files.json is not the list of the 1.4.0 bundle"
  # The list describes what the archive unpacks to.
  "$delta" list "$(unpack torvane)/Torvane.app" >"$dir/unpacked.json"
  cmp -s "$dir/unpacked.json" "$dir/new.json" || fail "files.json differs from the unpacked archive: $(diff "$dir/unpacked.json" "$dir/new.json")"
  # Patch sets are served as archives are: HEAD and byte ranges.
  url=$base/downloads/torvane/1.4.0/from-1.2.0.patch size=$(wc -c <"$dir/set.patch")
  expect_eq "$(curl -sS -I -o "$dir/head" -w '%{http_code}' --cacert "$state/ca/ca.pem" "$url")" 200 "HEAD of a patch set"
  grep -qix "content-length: $size"$'\r' "$dir/head" || fail "HEAD of a patch set: Content-Length is not $size"
  expect_eq "$(curl -sS -r 10-19 -o "$dir/range" -D "$dir/range-head" -w '%{http_code}' --cacert "$state/ca/ca.pem" "$url")" \
    206 "ranged request on a patch set"
  grep -qix "content-range: bytes 10-19/$size"$'\r' "$dir/range-head" || fail "Content-Range: $(grep -i content-range "$dir/range-head")"
  cmp -s "$dir/range" <(tail -c +11 "$dir/set.patch" | head -c 10) || fail "wrong bytes in the range"
  # Three versions back at most; older ones are no longer kept nor served.
  "$svc" publish torvane 1.5.0 >/dev/null
  "$svc" publish torvane 1.6.0 >/dev/null
  check_delta torvane 1.6.0 1.5.0 1.4.0 1.3.0
  expect_eq "$(status_of "$base/downloads/torvane/1.2.0/files.json")" 404 "files.json of a forgotten version"
  expect_eq "$(status_of "$base/downloads/torvane/1.2.0/files.json.zst")" 404 "files.json.zst of a forgotten version"
  [[ ! -e $state/builds/torvane/1.2.0 ]] || fail "the 1.2.0 bundle is still kept"
  # Republishing a version makes it the newest: patched from the others, not from itself.
  "$svc" publish torvane 1.4.0 >/dev/null
  check_delta torvane 1.4.0 1.6.0 1.5.0 1.3.0
  expect_eq "$(status_of "$base/downloads/torvane/1.4.0/from-1.2.0.patch")" 404 "patch set of an earlier publication"
}

test_delta_without_tool() {
  local err=$tmp/no-tool.err
  need_delta
  MERIDANE_DELTA_TOOL=$tmp/nowhere "$svc" publish quilmet 0.4.0 >/dev/null 2>"$err"
  expect_eq "$(grep -c warning "$err")" 1 "warning lines without the tool"
  load_manifest
  [[ -z ${m_quilmet_delta_url_mac:-}${m_quilmet_sha256_delta_mac:-} ]] || fail "delta members without the tool: $m_quilmet"
  expect_eq "$(status_of "$base/downloads/quilmet/0.4.0/files.json")" 404 "files.json made without the tool"
  # The tool back: the version published without it is patched from, its list made late.
  "$svc" publish quilmet 0.5.0 >/dev/null
  check_delta quilmet 0.5.0 0.4.0 0.3.0
}

# --no-delta: the version is fetched whole, and stays so through later commands.
test_publish_no_delta() {
  need_delta
  "$svc" publish brisnel 0.9.5 --no-delta >/dev/null
  "$svc" repair brisnel >/dev/null
  load_manifest
  [[ -z ${m_brisnel_delta_url_mac:-}${m_brisnel_sha256_delta_mac:-} ]] || fail "delta members with --no-delta: $m_brisnel"
  expect_eq "$(status_of "$base/downloads/brisnel/0.9.5/delta.json")" 404 "delta.json with --no-delta"
}

test_publish_from_bundle() {
  local src=$tmp/bundle/Torvane.app kit dir bundle
  need_delta
  kit=$src/Contents/Frameworks/Kit.framework
  mkdir -p "$src/Contents/MacOS" "$kit/Versions/A" "$src/Contents/Resources"
  printf '<plist><dict><key>CFBundleShortVersionString</key><string>9.9</string></dict></plist>\n' \
    >"$src/Contents/Info.plist"
  printf '#!/bin/sh\n' >"$src/Contents/MacOS/Torvane"
  echo kit >"$kit/Versions/A/Kit"
  echo secret >"$src/Contents/Resources/private"
  ln -s A "$kit/Versions/Current"
  ln -s Versions/Current/Kit "$kit/Kit"
  ln -s ../nowhere "$src/Contents/Resources/dangling"
  chmod 755 "$src/Contents/MacOS/Torvane"
  chmod 600 "$src/Contents/Resources/private"
  chmod 750 "$src/Contents/Resources"
  # The service's copies of it must still go when it publishes again.
  chmod 555 "$kit/Versions/A"
  "$svc" publish torvane 2.0.0 --from-bundle "$src" >/dev/null
  "$delta" list "$src" >"$tmp/source.json"
  dir=$(unpack torvane)
  bundle=$dir/Torvane.app
  expect_eq "$(readlink "$bundle/Contents/Frameworks/Kit.framework/Versions/Current")" A "folder link in the archive"
  expect_eq "$(readlink "$bundle/Contents/Frameworks/Kit.framework/Kit")" Versions/Current/Kit "file link in the archive"
  # Links, modes and bytes all: the archive unpacks to the caller's tree, Info.plist as it was.
  "$delta" list "$bundle" | cmp -s - "$tmp/source.json" || fail "the archive differs from the bundle: $("$delta" list "$bundle" | diff - "$tmp/source.json")"
  fetch "$base/downloads/torvane/2.0.0/files.json" | cmp -s - "$tmp/source.json" || fail "files.json differs from the bundle"
  load_manifest
  expect_eq "$m_torvane_version" 2.0.0 "version published from a bundle"
  expect_eq "$m_torvane_sha256_mac" "$(served_sha torvane)" "digest of the archive from a bundle"
  # Kept for later: deleting the served archive makes the service rebuild it from its own copy.
  chmod -R u+w "$tmp/bundle" "$dir" && rm -rf "$tmp/bundle" "$state/www/archives/torvane.zip"
  "$svc" repair torvane >/dev/null
  dir=$(unpack torvane)
  "$delta" list "$dir/Torvane.app" | cmp -s - "$tmp/source.json" || fail "the archive rebuilt without the source"
  chmod -R u+w "$dir"
  "$svc" publish torvane 2.0.0 >/dev/null
  [[ ! -e $state/builds/torvane/2.0.0/Torvane.app/Contents/Frameworks ]] || fail "the bundle published before is still kept"
  if "$svc" publish torvane 2.1.0 --from-bundle "$tmp/nowhere.app" >/dev/null 2>&1; then fail "accepted a missing bundle"; fi
  if "$svc" publish torvane 2.1.0 --from-bundle "$state/builds/torvane/2.0.0/Torvane.app" --size 1 >/dev/null 2>&1; then
    fail "accepted --from-bundle with --size"
  fi
}

test_publish_refusals() {
  local before args
  before=$(fetch "$base/downloads/version.json")
  while IFS= read -r args; do
    eval "set -- $args"
    if "$svc" publish "$@" >/dev/null 2>&1; then fail "publish $args was accepted"; fi
  done <<'EOF'
foo 1.0
launcher 1.0
torvane '1.0 beta'
torvane ''
torvane ../1.0
torvane '1.0</string>'
torvane
torvane 1.0 --size -1
torvane 1.0 --size big
torvane 1.0 --signed
EOF
  expect_eq "$(fetch "$base/downloads/version.json")" "$before" "manifest after refused publishes"
}

test_corrupt_repair() {
  local archive_sha entry digest
  for entry in torvane launcher; do
    archive_sha=$(served_sha "$entry")
    "$svc" corrupt "$entry" >/dev/null
    load_manifest
    digest=m_${entry}_sha256_mac
    [[ ${!digest} =~ ^[0-9a-f]{64}$ ]] || fail "$entry: corrupt digest is not 64 hex digits"
    [[ ${!digest} != "$archive_sha" ]] || fail "$entry: digest still matches"
    expect_eq "$(served_sha "$entry")" "$archive_sha" "$entry archive after corrupt"
    if [[ $entry == launcher && $m_launcher_sha256_update_mac == "$archive_sha" ]]; then
      fail "launcher update digest still matches"
    fi
    "$svc" repair "$entry" >/dev/null
    load_manifest
    expect_eq "${!digest}" "$archive_sha" "$entry digest after repair"
  done
  if "$svc" corrupt nope >/dev/null 2>&1; then fail "corrupt accepted an unknown entry"; fi
}

test_large_throttled() {
  local started elapsed
  "$svc" publish brisnel 1.0.0 --size 1 >/dev/null
  load_manifest
  expect_eq "$m_brisnel_sha256_mac" "$(served_sha brisnel)" "digest of the padded archive"
  (($(fetch "$base/downloads/brisnel/macos" | wc -c) > 1048576)) || fail "archive smaller than 1 MiB"
  if "$svc" throttle fast >/dev/null 2>&1; then fail "throttle accepted 'fast'"; fi
  "$svc" throttle 1m >/dev/null
  started=$EPOCHREALTIME
  fetch -o /dev/null "$base/downloads/brisnel/macos"
  elapsed=$(( (${EPOCHREALTIME/./} - ${started/./}) / 1000 ))
  ((elapsed >= 800)) || fail "throttled 1 MiB download took only $elapsed ms"
  "$svc" throttle off >/dev/null
  started=$EPOCHREALTIME
  fetch -o /dev/null "$base/downloads/brisnel/macos"
  elapsed=$(( (${EPOCHREALTIME/./} - ${started/./}) / 1000 ))
  ((elapsed < 800)) || fail "download after throttle off took $elapsed ms"
}

test_cut() {
  local url=$base/downloads/quilmet/macos size etag got rc head
  size=$(fetch "$url" | wc -c)
  etag=$(curl -sSI --cacert "$state/ca/ca.pem" "$url" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')
  [[ -n $etag ]] || fail "no ETag on the archive"
  if "$svc" cut 100 >/dev/null 2>&1; then fail "cut accepted 100"; fi
  "$svc" cut 30 >/dev/null
  rc=0; got=$(curl -sS --cacert "$state/ca/ca.pem" "$url" 2>/dev/null | wc -c) || rc=$?
  expect_eq "$got" "$((size * 30 / 100))" "bytes before the cut"
  # The rest, asked for as a download continues: a 206 from the byte, cut again after 30 %.
  head=$(curl -sS --cacert "$state/ca/ca.pem" -H "Range: bytes=$got-" -H "If-Range: $etag" \
    -D - -o "$tmp/rest" "$url" 2>/dev/null | tr -d '\r') || true
  [[ $head == "HTTP/1.1 206"* ]] || fail "ranged request not answered with 206: ${head%%$'\n'*}"
  [[ $head == *"Content-Range: bytes $got-$((size - 1))/$size"* ]] || fail "Content-Range: $head"
  expect_eq "$(wc -c <"$tmp/rest")" "$((size * 30 / 100))" "bytes of the ranged response"
  local status
  status=$("$svc" status)
  "$svc" cut off >/dev/null
  [[ $status == *"cut after 30 %"* ]] || fail "status does not show the cut"
  expect_eq "$(fetch "$url" | wc -c)" "$size" "bytes after cut off"
}

test_stall() {
  local url=$base/downloads/quilmet/macos size etag got rc head stall_at
  size=$(fetch "$url" | wc -c)
  etag=$(curl -sSI --cacert "$state/ca/ca.pem" "$url" | tr -d '\r' | sed -n 's/^[Ee][Tt]ag: //p')
  # A failed check must not leave later tests' downloads hanging.
  trap '"$svc" stall off >/dev/null 2>&1; "$svc" cut off >/dev/null 2>&1' EXIT
  if "$svc" stall 0 >/dev/null 2>&1; then fail "stall accepted 0"; fi
  "$svc" stall 40 >/dev/null
  stall_at=$((size * 40 / 100))
  # Held open and silent: curl gives up on its own deadline (28), not on a dropped connection (18).
  rc=0; got=$(curl -sS --max-time 2 --cacert "$state/ca/ca.pem" "$url" 2>/dev/null | wc -c) || rc=$?
  expect_eq "$got" "$stall_at" "bytes before the stall"
  rc=0; curl -sS --max-time 2 --cacert "$state/ca/ca.pem" -o /dev/null "$url" 2>/dev/null || rc=$?
  expect_eq "$rc" 28 "curl's exit code at the stall"
  # The rest, asked for as a download continues: the head of a 206, then not one byte more.
  rc=0
  got=$(curl -sS --max-time 2 --cacert "$state/ca/ca.pem" -H "Range: bytes=$stall_at-" -H "If-Range: $etag" \
    -D "$tmp/stall-head" "$url" 2>/dev/null | wc -c) || rc=$?
  head=$(tr -d '\r' <"$tmp/stall-head")
  [[ $head == "HTTP/1.1 206"* ]] || fail "ranged request not answered with 206: ${head%%$'\n'*}"
  expect_eq "$got" 0 "bytes of the ranged response"
  # A range that begins before the stall gets up to it.
  rc=0; got=$(curl -sS --max-time 2 --cacert "$state/ca/ca.pem" -H "Range: bytes=100-" "$url" 2>/dev/null | wc -c) || rc=$?
  expect_eq "$got" "$((stall_at - 100))" "bytes of a range before the stall"
  local status
  status=$("$svc" status)
  [[ $status == *"stall at 40 %"* ]] || fail "status does not show the stall"
  # Cut and stall each have their file: clearing one leaves the other in force.
  "$svc" cut 20 >/dev/null
  "$svc" stall off >/dev/null
  expect_eq "$(curl -sS --max-time 5 --cacert "$state/ca/ca.pem" "$url" 2>/dev/null | wc -c)" "$((size * 20 / 100))" \
    "bytes with the cut alone"
  "$svc" cut off >/dev/null
  expect_eq "$(fetch "$url" | wc -c)" "$size" "bytes after stall off"
}

test_launcher_update() {
  local dir bundle
  "$svc" launcher 0.5.0 >/dev/null
  load_manifest
  expect_eq "$m_launcher_version" 0.5.0 "launcher version"
  # The launcher appends a time stamp to the update URL.
  expect_eq "$(fetch "$m_launcher_update_url?t=1734200000" | sha256sum | cut -d' ' -f1)" "$m_launcher_sha256_update_mac" \
    "launcher update digest"
  dir=$(unpack launcher)
  bundle="$dir/Meridane Launcher.app"
  expect_eq "$(ls -A "$dir")" "Meridane Launcher.app" "top level of the launcher archive"
  expect_eq "$(plist_value "$bundle/Contents/Info.plist" CFBundleShortVersionString)" 0.5.0 "launcher Info.plist version"
  expect_eq "$(plist_value "$bundle/Contents/Info.plist" CFBundleIdentifier)" com.meridane.launcher "launcher bundle id"
  [[ -x $bundle/Contents/MacOS/meridane-launcher ]] || fail "meridane-launcher missing or not executable"
  MERIDANE_LAUNCHER_LOG=$tmp/launcher.log "$bundle/Contents/MacOS/meridane-launcher"
  grep -q "Meridane Launcher 0.5.0 started\$" "$tmp/launcher.log" || fail "the new launcher did not log its start"

  "$svc" launcher 0.5.1 --broken >/dev/null
  load_manifest
  dir=$(unpack launcher)
  [[ -f "$dir/Meridane Launcher.app/Contents/Info.plist" ]] || fail "broken bundle has no Info.plist"
  [[ ! -e "$dir/Meridane Launcher.app/Contents/MacOS/meridane-launcher" ]] || fail "broken bundle has meridane-launcher"
  expect_eq "$m_launcher_sha256_update_mac" "$(served_sha launcher)" "broken launcher digest"
}

test_launcher_from_bundle() {
  local src="$tmp/fixture/Meridane Launcher.app" dir plist
  mkdir -p "$src/Contents/MacOS" "$src/Contents/Resources"
  cat >"$src/Contents/Info.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>meridane-launcher</string>
	<key>CFBundleShortVersionString</key>
	<string>0.4.25</string>
</dict>
</plist>
EOF
  printf '#!/bin/sh\nexit 0\n' >"$src/Contents/MacOS/meridane-launcher"
  chmod 755 "$src/Contents/MacOS/meridane-launcher"
  echo "page" >"$src/Contents/Resources/index.html"
  "$svc" launcher 0.6.0 --from-bundle "$src" >/dev/null
  load_manifest
  dir=$(unpack launcher)
  plist="$dir/Meridane Launcher.app/Contents/Info.plist"
  expect_eq "$(plist_value "$plist" CFBundleShortVersionString)" 0.6.0 "packaged bundle version"
  expect_eq "$(plist_value "$plist" CFBundleExecutable)" meridane-launcher "other Info.plist keys kept"
  [[ -x "$dir/Meridane Launcher.app/Contents/MacOS/meridane-launcher" ]] || fail "executable bit lost"
  expect_eq "$(cat "$dir/Meridane Launcher.app/Contents/Resources/index.html")" page "bundle resources"
  expect_eq "$(plist_value "$src/Contents/Info.plist" CFBundleShortVersionString)" 0.4.25 "source bundle untouched"
  expect_eq "$m_launcher_sha256_update_mac" "$(served_sha launcher)" "packaged launcher digest"
  if "$svc" launcher 0.7.0 --from-bundle "$tmp/nowhere.app" >/dev/null 2>&1; then fail "accepted a missing bundle"; fi
}

test_reset() {
  "$svc" publish quilmet 0.4.0 >/dev/null
  "$svc" corrupt brisnel >/dev/null
  "$svc" reset >/dev/null
  load_manifest
  local entry version var
  for entry in torvane:1.2.0 brisnel:0.9.1 quilmet:0.3.0 launcher:0.4.25; do
    version=${entry#*:} entry=${entry%%:*}
    var=m_${entry}_version
    expect_eq "${!var}" "$version" "$entry version after reset"
    var=m_${entry}_sha256_mac
    expect_eq "${!var}" "$(served_sha "$entry")" "$entry digest after reset"
  done
}

test_restart_on_another_port() {
  local pid fingerprint new_port
  pid=$(cat "$state/nginx/nginx.pid")
  expect_eq "$("$svc" start --port "$port" 2>/dev/null)" "$base" "second start"
  expect_eq "$(cat "$state/nginx/nginx.pid")" "$pid" "pid after a second start"
  "$svc" status >/dev/null || fail "status does not report running"
  fingerprint=$(openssl x509 -noout -fingerprint -sha256 -in "$state/ca/ca.pem")
  "$svc" stop 2>/dev/null
  new_port=$(free_port)
  base=$("$svc" start --port "$new_port" 2>/dev/null)
  expect_eq "$base" "https://localhost:$new_port" "start on a new port"
  load_manifest
  expect_eq "$m_torvane_download_url" "$base/downloads/torvane/macos" "download_url on the new port"
  expect_eq "$m_launcher_update_url" "$base/downloads/launcher/macos" "update_url on the new port"
  [[ -z $delta ]] || check_delta torvane 1.2.0
  expect_eq "$(openssl x509 -noout -fingerprint -sha256 -in "$state/ca/ca.pem")" "$fingerprint" "CA kept across starts"
  # The remaining tests talk to the new instance.
  echo "$base" >"$tmp/base"
}

test_stop() {
  local pid pids p rc=0
  pid=$(cat "$state/nginx/nginx.pid")
  pids="$pid $(children_of "$pid")"
  "$svc" stop 2>/dev/null
  for p in $pids; do
    if alive "$p"; then fail "process $p is still running after stop"; fi
  done
  [[ ! -e $state/nginx/nginx.pid ]] || fail "pid file left behind"
  if curl -s -o /dev/null --max-time 2 --cacert "$state/ca/ca.pem" "$base/downloads/version.json"; then
    fail "still answering"
  fi
  "$svc" status >/dev/null || rc=$?
  expect_eq "$rc" 3 "status exit code when stopped"
}

# --- run --------------------------------------------------------------------------

started=$SECONDS
run test_start "start: prints the base, TLS for localhost, 127.0.0.1 and ::1, empty Applications/"
run test_manifest "manifest: headers, entries, URLs, digests of the served archives"
run test_signature "signature: made with the service's own key, served beside the manifest; corrupt --unsigned breaks it, repair signs again"
run test_head "HEAD: 200, Content-Length and application/zip for every archive"
run test_sample_apps "sample apps: bundle at the archive's top level, version, bundle id, they log their start"
run test_not_found "unknown paths and state files answer 404"
run test_publish "publish while running: new version and digest, other entries unchanged, reproducible"
run test_publish_refusals "publish refuses bad apps and versions and keeps the manifest"
run test_delta "delta: index named by the manifest, lists and patch sets served with HEAD and ranges, a patch set rebuilds the new bundle, three versions back"
run test_delta_without_tool "delta: without the tool, a warning and no delta members; the tool back, the older version is patched from"
run test_publish_no_delta "delta: --no-delta publishes no delta files, and later commands keep it so"
run test_publish_from_bundle "publish --from-bundle: links stay links, modes kept, rebuilt from the kept copy"
run test_corrupt_repair "corrupt and repair: wrong digest for an unchanged archive, then the true one"
run test_large_throttled "publish --size pads the archive; throttle slows downloads while running, off undoes it"
run test_cut "cut: every archive response drops after a share of the archive; ranges and ETag still served; off undoes it"
run test_stall "stall: no archive byte past a share of the archive, ranges included; the connection stays open and silent; off undoes it"
run test_launcher_update "launcher update: sample bundle that logs its start, --broken without the executable"
run test_launcher_from_bundle "launcher --from-bundle: packages a built bundle at the new version"
run test_reset "reset: initial versions and true digests"
run test_restart_on_another_port "second start is a no-op; restart on another port rewrites the URLs, keeps the CA"
if [[ -f $tmp/base ]]; then base=$(<"$tmp/base"); fi
run test_stop "stop: no process left, nothing answers, status says stopped"

echo "($((SECONDS - started)) s)"
echo "$passed passed, $failed failed"
((failed == 0))
